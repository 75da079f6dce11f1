// Test-only extension: small coroutines that exercise the bridge from Python.
#include "kv.h"

#include <deque>
#include <string>


namespace {

using kv::Args;
using kv::Coro;

// await aw; return its result
Coro await_one_body(nb::object aw) {
    kv::Ref r = co_await kv::await(aw);
    co_return r;
}
kv::Params P_await_one{"await_one", {"aw"}};
nb::object await_one(nb::handle, const Args &a) {
    return await_one_body(a.get(0)).start("await_one");
}

// await each of a sequence of awaitables; return the list of results
Coro await_all_body(nb::object seq) {
    kv::Ref out = kv::check(PyList_New(0));
    kv::Ref items = kv::check(PySequence_List(seq.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        kv::Ref r = co_await kv::await(PyList_GET_ITEM(items.ptr(), i));
        if (PyList_Append(out.ptr(), r.ptr()))
            kv::throw_error();
    }
    co_return out;
}
kv::Params P_await_all{"await_all", {"awaitables"}};
nb::object await_all(nb::handle, const Args &a) {
    return await_all_body(a.get(0)).start("await_all");
}

// await aw; on an ordinary exception return `fallback` instead
Coro catch_ordinary_body(nb::object aw, nb::object fallback) {
    kv::Ref r;
    try {
        r = co_await kv::await(aw);
    } catch (nb::python_error &e) {
        if (!kv::is_ordinary(e))
            throw;
        r = fallback;
    }
    co_return r;
}
kv::Params P_catch_ordinary{"catch_ordinary", {"aw", "fallback"}};
nb::object catch_ordinary(nb::handle, const Args &a) {
    return catch_ordinary_body(a.get(0), a.get(1)).start("catch_ordinary");
}

// await aw; an ordinary exception becomes RuntimeError(message) from it
Coro wrap_error_body(nb::object aw, nb::object message) {
    kv::Ref cause;
    kv::Ref r;
    try {
        r = co_await kv::await(aw);
    } catch (nb::python_error &e) {
        if (!kv::is_ordinary(e))
            throw;
        cause = nb::borrow(e.value());
    }
    if (cause.is_valid()) {
        PyErr_SetObject(PyExc_RuntimeError, message.ptr());
        PyObject *exc = PyErr_GetRaisedException();
        PyException_SetCause(exc, cause.release().ptr());
        PyErr_SetRaisedException(exc);
        kv::throw_error();
    }
    co_return r;
}
kv::Params P_wrap_error{"wrap_error", {"aw", "message"}};
nb::object wrap_error(nb::handle, const Args &a) {
    return wrap_error_body(a.get(0), a.get(1)).start("wrap_error");
}

// returns `value` without awaiting anything
Coro give_body(nb::object value) { co_return value; }
kv::Params P_give{"give", {"value"}};
nb::object give(nb::handle, const Args &a) { return give_body(a.get(0)).start("give"); }

// raises `exc` from the body
Coro fail_body(nb::object exc) {
    PyErr_SetObject((PyObject *)Py_TYPE(exc.ptr()), exc.ptr());
    kv::throw_error();
    co_return nb::none();
}
kv::Params P_fail{"fail", {"exc"}};
nb::object fail(nb::handle, const Args &a) { return fail_body(a.get(0)).start("fail"); }

// calls factory() n times, awaiting each result; returns the last result
Coro repeat_body(nb::object factory, nb::object count) {
    long n = PyLong_AsLong(count.ptr());
    kv::Ref r = nb::none();
    for (long i = 0; i < n; ++i)
        r = co_await kv::await(kv::call(factory));
    co_return r;
}
kv::Params P_repeat{"repeat", {"factory", "count"}};
nb::object repeat(nb::handle, const Args &a) {
    return repeat_body(a.get(0), a.get(1)).start("repeat");
}

// a coroutine whose frame holds `payload` while it waits on `aw`
Coro hold_body(nb::object payload, nb::object aw) {
    kv::Ref r = co_await kv::await(aw);
    co_return nb::make_tuple(payload, r);
}
kv::Params P_hold{"hold", {"payload", "aw"}};
nb::object hold(nb::handle, const Args &a) {
    return hold_body(a.get(0), a.get(1)).start("hold");
}

// calls factory() and keeps the result in a local while it waits on `aw`;
// a second local made in an inner scope comes and goes before that
Coro hold_local_body(nb::object factory, nb::object aw) {
    kv::Ref local = kv::call(factory);
    {
        kv::Ref passing = kv::call(nb::handle((PyObject *)&PyList_Type));
        kv::Ref nothing = kv::none();
        co_await kv::await(give_body(nothing).start("give"));
    }
    kv::Ref r = co_await kv::await(aw);
    co_return nb::make_tuple(local, r);
}
kv::Params P_hold_local{"hold_local", {"factory", "aw"}};
nb::object hold_local(nb::handle, const Args &a) {
    return hold_local_body(a.get(0), a.get(1)).start("hold_local");
}

// awaits `aw` through `depth` bodies awaited directly (no coroutine objects
// between them), each keeping `payload` in a local; returns aw's result
Coro nested_body(nb::object aw, long depth, nb::object payload) {
    kv::Ref held = payload;
    kv::Ref r;
    if (depth > 0)
        r = co_await kv::await(nested_body(aw, depth - 1, payload));
    else
        r = co_await kv::await(aw);
    co_return r;
}
kv::Params P_nested{"nested", {"aw", "depth", "payload=None"}};
nb::object nested(nb::handle, const Args &a) {
    long depth = PyLong_AsLong(a[1].ptr());
    if (depth == -1 && PyErr_Occurred())
        kv::throw_error();
    return nested_body(a.get(0), depth, a.get(2)).start("nested");
}

kv::Params P_kw{"keywords", {"a", "b=None", "c=False"}};
nb::object keywords(nb::handle, const Args &a) {
    return nb::make_tuple(a.get(0), a.get(1), a.flag(2, false));
}

kv::Params P_exact{"exact_dict", {"config"}};
nb::object exact_dict(nb::handle, const Args &a) {
    kv::require_exact(a[0], &PyDict_Type, "config");
    return nb::none();
}

// Whether kv::operation_of finds `name` in `kavio_inference.<module>`.
kv::Params P_operation_found{"operation_found", {"module", "name"}};
nb::object operation_found(nb::handle, const Args &a) {
    kv::require_exact(a[0], &PyUnicode_Type, "module");
    kv::require_exact(a[1], &PyUnicode_Type, "name");
    const char *text = PyUnicode_AsUTF8(a[0].ptr());
    if (!text)
        kv::throw_error();
    // operation_of keeps the module's name, as it keeps a literal's.
    static std::deque<std::string> modules;
    const char *module = modules.emplace_back(text).c_str();
    PyObject *name = a[1].ptr();
    Py_INCREF(name);
    PyUnicode_InternInPlace(&name);  // operations are named by interned strings
    nb::object held = nb::steal(name);
    return kv::boolean(kv::operation_of(module, held.ptr()) != nullptr);
}

} // namespace

KV_MODULE(_bridge_probe, m) {
    kv::init_bridge(m);
    using kv::Kind;
    kv::add_functions(m, {
        kv::def<P_await_one, await_one>("Await one awaitable.", Kind::function),
        kv::def<P_await_all, await_all>(nullptr, Kind::function),
        kv::def<P_catch_ordinary, catch_ordinary>(nullptr, Kind::function),
        kv::def<P_wrap_error, wrap_error>(nullptr, Kind::function),
        kv::def<P_give, give>(nullptr, Kind::function),
        kv::def<P_fail, fail>(nullptr, Kind::function),
        kv::def<P_repeat, repeat>(nullptr, Kind::function),
        kv::def<P_hold, hold>(nullptr, Kind::function),
        kv::def<P_hold_local, hold_local>(nullptr, Kind::function),
        kv::def<P_nested, nested>(nullptr, Kind::function),
        kv::def<P_kw, keywords>("Keyword parsing.", Kind::function),
        kv::def<P_exact, exact_dict>(nullptr, Kind::function),
        kv::def<P_operation_found, operation_found>(nullptr, Kind::function),
    });
}
