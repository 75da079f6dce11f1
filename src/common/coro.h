// The coroutine bridge: asynchronous operations are C++20 coroutines exposed to
// Python as coroutine objects (send/throw/close/__await__/iteration), so that
// asyncio runs them like native ones.
//
//     kv::Coro body(nb::object self, nb::object x) {      // parameters own!
//         nb::object r = co_await kv::await(call_method(self, KV_ID(f), x));
//         co_return r;
//     }
//     nb::object op(nb::handle self, const kv::Args &a) {
//         return body(nb::borrow(self), a.get(0)).start("Cls.op");
//     }
//
// `co_await kv::await(awaitable)` delegates like Python's `await`: whatever the
// inner awaitable yields goes out to the event loop unchanged, send/throw/close
// are forwarded to it, and its result or exception resumes the body (an
// exception arrives as nb::python_error, the very exception object).
//
// Frames are lazy: parameters must be owning (nb::object or values), never
// borrowed handles or references. The garbage collector sees the parameters,
// the awaited object and anything passed to `hold()`.
#pragma once

#include "pyutil.h"

#include <array>
#include <coroutine>
#include <type_traits>

namespace kv {

struct Promise;
using Handle = std::coroutine_handle<Promise>;

// Return object of a coroutine body.
class [[nodiscard]] Coro {
public:
    explicit Coro(Handle h) noexcept : h_(h) {}
    Coro(Coro &&o) noexcept : h_(o.h_) { o.h_ = {}; }
    Coro(const Coro &) = delete;
    Coro &operator=(const Coro &) = delete;
    ~Coro();

    // Wraps the (not yet started) body in a Python coroutine object named
    // `qualname` (a string with static storage).
    nb::object start(const char *qualname) &&;

private:
    Handle h_;
};

struct Promise {
    // Python references the frame holds across suspensions, for tp_traverse.
    std::array<nb::handle *, 12> roots{};
    size_t nroots = 0;

    PyObject *awaiting = nullptr;  // owned: the iterator being driven
    PyObject *resume_value = nullptr;  // owned: result handed to await_resume
    PyObject *resume_error = nullptr;  // owned: exception raised at await_resume
    PyObject *result = nullptr;  // owned: co_return value
    PyObject *error = nullptr;  // owned: exception that ended the body

    Promise() = default;
    // Sees the frame's copies of the parameters: remember the Python ones.
    template <typename... A>
    explicit Promise(A &...params) {
        (remember(params), ...);
    }
    template <typename T>
    void remember(T &param) {
        if constexpr (std::is_base_of_v<nb::handle, T>)
            add_root(&param);
    }
    void add_root(nb::handle *h) noexcept {
        if (nroots < roots.size())
            roots[nroots++] = h;
    }

    // Frames come from a small per-size free list: a step creates and drops
    // several of them, and the allocator round trip is a measurable share.
    static void *operator new(size_t size);
    static void operator delete(void *frame, size_t size) noexcept;

    Coro get_return_object() noexcept { return Coro(Handle::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(nb::object v) noexcept { result = v.release().ptr(); }
    void unhandled_exception() noexcept;

    ~Promise();
};

// Awaiter for any Python awaitable (coroutine, future, our own coroutine, any
// object with __await__).
class Await {
public:
    explicit Await(nb::handle awaitable);
    bool await_ready() const noexcept { return false; }
    void await_suspend(Handle h) noexcept {
        promise_ = &h.promise();
        promise_->awaiting = iter_.release().ptr();
    }
    nb::object await_resume();

private:
    nb::object iter_;
    Promise *promise_ = nullptr;
};

inline Await await(nb::handle awaitable) { return Await(awaitable); }

// Keeps a local object visible to the garbage collector while the frame lives
// (for locals that may take part in a reference cycle across a suspension).
// The local must live until the body ends (declare it at the body's top
// level), and a frame keeps at most a dozen roots, parameters included.
struct Hold {
    nb::handle *target;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(Handle h) noexcept {
        h.promise().add_root(target);
        return false;  // no suspension: just registers the root
    }
    void await_resume() const noexcept {}
};
inline Hold hold(nb::handle &local) { return Hold{&local}; }

// True for the coroutine objects of this module's bridge.
bool is_bridge_coroutine(nb::handle o) noexcept;

// Creates the coroutine type of this module; call once from module init.
void init_bridge(nb::handle module);

} // namespace kv

// Lets `Coro f(...)` be a coroutine.
template <typename... A>
struct std::coroutine_traits<kv::Coro, A...> {
    using promise_type = kv::Promise;
};
