#include "coro.h"

#include <cstring>
#include <utility>
#include <unordered_map>

#include <frameobject.h>
#include <structmember.h>

namespace kv {

namespace {

PyTypeObject *coro_type = nullptr;

// The frame whose body is running on this thread, if any: `Ref` locals made
// now belong to it.
// Initial-exec: a plain %fs-relative access, not a __tls_get_addr call per local.
__attribute__((tls_model("initial-exec"))) thread_local Promise *running_frame = nullptr;

struct CoroObject {
    PyObject_HEAD
    Handle h;  // null once the frame is gone
    const char *qualname;
    PyObject *weakrefs;
    bool started;
    bool running;
};

// The file named by the code objects of this module's coroutines.
PyObject *source_file = nullptr;

inline CoroObject *as_coro(PyObject *o) { return reinterpret_cast<CoroObject *>(o); }

// Releases the frame, running the destructors of everything it holds.
void destroy_frame(CoroObject *c) noexcept {
    if (Handle h = c->h) {
        c->h = {};
        h.destroy();
    }
}

// Fetches the pending exception, turning a StopIteration that escaped a body
// into RuntimeError as Python does for coroutines.
PyObject *take_body_error() noexcept {
    PyObject *exc = PyErr_GetRaisedException();
    if (exc && PyErr_GivenExceptionMatches(exc, PyExc_StopIteration)) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
        PyObject *rt = PyErr_GetRaisedException();
        PyException_SetCause(rt, Py_NewRef(exc));
        PyException_SetContext(rt, exc);  // steals exc
        exc = rt;
    }
    return exc;
}

// The frame that runs next: the body itself, or the innermost of the bodies
// it awaits directly (see kv::await(Coro&&)).
Promise &innermost(CoroObject *c) noexcept {
    Promise *p = &c->h.promise();
    while (p->child)
        p = &p->child.promise();
    return *p;
}

// Drives the body: forwards `value` (or, when `exc` is set, throws it) into the
// awaitable the body is suspended on, then resumes the body for as long as
// its awaitables complete without yielding. Borrowed `value`/`exc`.
PySendResult drive(CoroObject *c, PyObject *value, PyObject *exc, PyObject **out) {
    c->running = true;
    Py_XINCREF(value);
    Py_XINCREF(exc);
    for (;;) {
        Promise &p = innermost(c);
        if (p.awaiting) {
            PyObject *res = nullptr;
            PySendResult st;
            if (!exc) {
                st = PyIter_Send(p.awaiting, value ? value : Py_None, &res);
            } else {
                // Python's `yield from`: throw into the inner awaitable when it
                // takes throws, otherwise raise at the suspension point.
                PyObject *thrower = nullptr;
                if (get_optional_attr(p.awaiting, KV_ID(throw), &thrower) < 0) {
                    st = PYGEN_ERROR;
                } else if (!thrower) {
                    PyErr_SetRaisedException(Py_NewRef(exc));
                    st = PYGEN_ERROR;
                } else {
                    res = PyObject_CallOneArg(thrower, exc);
                    Py_DECREF(thrower);
                    if (res) {
                        st = PYGEN_NEXT;
                    } else if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
                        PyObject *stop = PyErr_GetRaisedException();
                        res = PyObject_GetAttr(stop, KV_ID(value));
                        Py_DECREF(stop);
                        st = res ? PYGEN_RETURN : PYGEN_ERROR;
                    } else {
                        st = PYGEN_ERROR;
                    }
                }
                Py_CLEAR(exc);
            }
            Py_CLEAR(value);
            if (st == PYGEN_NEXT) {
                c->running = false;
                *out = res;
                return PYGEN_NEXT;
            }
            Py_CLEAR(p.awaiting);
            if (st == PYGEN_RETURN)
                p.resume_value = res;
            else
                p.resume_error = PyErr_GetRaisedException();
        } else if (exc) {
            // Thrown into a body that waits on nothing: raise it there.
            p.resume_error = exc;
            exc = nullptr;
        }
        Py_CLEAR(value);
        p.resume_here(p);  // until it suspends on a new awaitable or finishes
        if (p.parent && Handle::from_promise(p).done()) {
            // A body awaited directly has finished: its outcome resumes the
            // frame that awaits it.
            Promise &parent = *p.parent;
            parent.resume_value = std::exchange(p.result, nullptr);
            parent.resume_error = std::exchange(p.error, nullptr);
            if (parent.resume_error)
                Py_CLEAR(parent.resume_value);
            else if (!parent.resume_value)
                parent.resume_value = Py_NewRef(Py_None);
            std::exchange(parent.child, {}).destroy();
            continue;
        }
        if (c->h.done()) {
            c->running = false;
            PyObject *result = p.result;
            PyObject *error = p.error;
            p.result = p.error = nullptr;
            destroy_frame(c);
            if (error) {
                Py_XDECREF(result);
                PyErr_SetRaisedException(error);
                *out = nullptr;
                return PYGEN_ERROR;
            }
            *out = result ? result : Py_NewRef(Py_None);
            return PYGEN_RETURN;
        }
        // Suspended on a new awaitable: start it with None.
    }
}

PySendResult coro_am_send(PyObject *self, PyObject *arg, PyObject **out) {
    CoroObject *c = as_coro(self);
    if (c->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        *out = nullptr;
        return PYGEN_ERROR;
    }
    if (!c->h) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        *out = nullptr;
        return PYGEN_ERROR;
    }
    if (!c->started) {
        if (arg && arg != Py_None) {
            PyErr_SetString(PyExc_TypeError,
                            "can't send non-None value to a just-started coroutine");
            *out = nullptr;
            return PYGEN_ERROR;
        }
        c->started = true;
        return drive(c, nullptr, nullptr, out);
    }
    return drive(c, arg, nullptr, out);
}

// Finishing through send()/__next__: the result travels in StopIteration,
// built explicitly so that a tuple result is not unpacked.
PyObject *finish(PySendResult st, PyObject *res, bool none_silently) {
    if (st == PYGEN_NEXT)
        return res;
    if (st == PYGEN_RETURN) {
        if (res == Py_None && none_silently) {
            Py_DECREF(res);
            return nullptr;
        }
        PyObject *stop = PyObject_CallOneArg(PyExc_StopIteration, res);
        Py_DECREF(res);
        if (stop) {
            PyErr_SetObject(PyExc_StopIteration, stop);
            Py_DECREF(stop);
        }
    }
    return nullptr;
}

PyObject *coro_iternext(PyObject *self) {
    PyObject *res = nullptr;
    PySendResult st = coro_am_send(self, Py_None, &res);
    return finish(st, res, true);
}

PyObject *coro_send(PyObject *self, PyObject *arg) {
    PyObject *res = nullptr;
    PySendResult st = coro_am_send(self, arg, &res);
    return finish(st, res, false);
}

// close(): closes what the body waits on, then destroys the frame, which runs
// every destructor in the chain.
PyObject *coro_close(PyObject *self, PyObject * = nullptr) {
    CoroObject *c = as_coro(self);
    if (c->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    PyObject *error = nullptr;
    if (c->h) {
        Promise &p = innermost(c);
        if (PyObject *inner = p.awaiting) {
            p.awaiting = nullptr;
            // Executing while the inner awaitable closes: a call back into
            // this coroutine from there must not resume the body.
            c->running = true;
            PyObject *closer = nullptr;
            if (get_optional_attr(inner, KV_ID(close), &closer) < 0) {
                error = PyErr_GetRaisedException();
            } else if (closer) {
                PyObject *r = PyObject_CallNoArgs(closer);
                Py_DECREF(closer);
                if (r)
                    Py_DECREF(r);
                else
                    error = PyErr_GetRaisedException();
            }
            c->running = false;
            Py_DECREF(inner);
        }
        c->started = true;
        destroy_frame(c);
    }
    if (error) {
        PyErr_SetRaisedException(error);
        return nullptr;
    }
    Py_RETURN_NONE;
}

// throw(exc) or the deprecated throw(type[, value[, traceback]]).
PyObject *coro_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    PyObject *typ = args[0];
    PyObject *val = nargs > 1 ? args[1] : Py_None;
    PyObject *tb = nargs > 2 ? args[2] : Py_None;
    PyObject *exc = nullptr;
    if (PyExceptionInstance_Check(typ)) {
        if (val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(typ);
    } else if (PyExceptionClass_Check(typ)) {
        exc = PyExceptionInstance_Check(val) ? Py_NewRef(val)
              : val == Py_None             ? PyObject_CallNoArgs(typ)
                                           : PyObject_CallOneArg(typ, val);
        if (!exc)
            return nullptr;
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    if (tb != Py_None && PyException_SetTraceback(exc, tb) < 0) {
        Py_DECREF(exc);
        return nullptr;
    }

    CoroObject *c = as_coro(self);
    if (c->running) {
        Py_DECREF(exc);
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    if (!c->h) {
        Py_DECREF(exc);
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return nullptr;
    }
    if (!c->started || PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
        // Nothing ran yet, or it is being closed: the frame goes away and the
        // exception comes straight back.
        PyObject *r = coro_close(self);
        if (!r) {
            Py_DECREF(exc);
            return nullptr;
        }
        Py_DECREF(r);
        PyErr_SetRaisedException(exc);
        return nullptr;
    }
    PyObject *res = nullptr;
    PySendResult st = drive(c, nullptr, exc, &res);
    Py_DECREF(exc);
    return finish(st, res, false);
}

int coro_traverse(PyObject *self, visitproc visit, void *arg) {
    CoroObject *c = as_coro(self);
    Py_VISIT(Py_TYPE(self));
    if (c->h && !c->running)
        return c->h.promise().traverse(visit, arg);
    return 0;
}

int coro_clear(PyObject *self) {
    CoroObject *c = as_coro(self);
    if (!c->running)
        destroy_frame(c);
    return 0;
}

void coro_finalize(PyObject *self) {
    CoroObject *c = as_coro(self);
    if (!c->h)
        return;
    PyObject *saved = PyErr_GetRaisedException();
    if (!c->started) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%s' was never awaited",
                             c->qualname) < 0)
            PyErr_WriteUnraisable(self);
        destroy_frame(c);
    } else if (!c->running) {
        PyObject *r = coro_close(self);
        if (r)
            Py_DECREF(r);
        else
            PyErr_WriteUnraisable(self);
    }
    PyErr_SetRaisedException(saved);
}

void coro_dealloc(PyObject *self) {
    // Still tracked while the finalizer runs (as Python's own coroutines are),
    // so that an object it resurrects stays visible to the collector.
    if (PyObject_CallFinalizerFromDealloc(self) < 0)
        return;  // resurrected
    PyObject_GC_UnTrack(self);
    if (as_coro(self)->weakrefs)
        PyObject_ClearWeakRefs(self);
    destroy_frame(as_coro(self));
    PyTypeObject *tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject *coro_self(PyObject *self) { return Py_NewRef(self); }

PyObject *coro_repr(PyObject *self) {
    return PyUnicode_FromFormat("<coroutine object %s at %p>", as_coro(self)->qualname, self);
}

PyObject *get_name(PyObject *self, void *) {
    const char *q = as_coro(self)->qualname;
    const char *dot = strrchr(q, '.');
    return PyUnicode_FromString(dot ? dot + 1 : q);
}
PyObject *get_qualname(PyObject *self, void *) {
    return PyUnicode_FromString(as_coro(self)->qualname);
}
PyObject *get_running(PyObject *self, void *) { return PyBool_FromLong(as_coro(self)->running); }
PyObject *get_await(PyObject *self, void *) {
    CoroObject *c = as_coro(self);
    PyObject *a = c->h ? innermost(c).awaiting : nullptr;
    return Py_NewRef(a ? a : Py_None);
}
PyObject *get_suspended(PyObject *self, void *) {
    CoroObject *c = as_coro(self);
    return PyBool_FromLong(c->h && c->started && !c->running);
}

// A code object standing for the operation (no bytecode: the body is C++), so
// that tools reading `cr_code` or `cr_frame` find a name and a file. One per
// operation, made at first use.
PyObject *code_of(const char *qualname) {
    static std::unordered_map<const char *, PyObject *> codes;
    if (auto found = codes.find(qualname); found != codes.end())
        return found->second;
    const char *dot = strrchr(qualname, '.');
    nb::object file = source_file ? nb::borrow(source_file) : nb::str("<kavio_inference>");
    PyCodeObject *empty = PyCode_NewEmpty(PyUnicode_AsUTF8(file.ptr()), dot ? dot + 1 : qualname, 0);
    if (!empty)
        return nullptr;
    nb::object code = nb::steal(reinterpret_cast<PyObject *>(empty));
    nb::object flags = nb::int_(empty->co_flags | CO_COROUTINE);
    nb::object qual = nb::str(qualname);
    PyObject *argv[] = {code.ptr(), qual.ptr(), flags.ptr()};
    static PyObject *kwnames = make_kwnames({"co_qualname", "co_flags"});
    PyObject *named = PyObject_VectorcallMethod(KV_ID(replace), argv,
                                                1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
    if (named)
        codes.emplace(qualname, named);
    return named;
}

PyObject *get_code(PyObject *self, void *) {
    return Py_XNewRef(code_of(as_coro(self)->qualname));
}

// A frame of the operation's code while the coroutine can still run; None once
// it has finished or been closed (as `inspect.getcoroutinestate` expects).
PyObject *get_frame(PyObject *self, void *) {
    CoroObject *c = as_coro(self);
    if (!c->h)
        Py_RETURN_NONE;
    PyObject *code = code_of(c->qualname);
    if (!code)
        return nullptr;
    nb::object globals = check(PyDict_New());
    if (PyDict_SetItemString(globals.ptr(), "__name__", source_file ? source_file : Py_None))
        return nullptr;
    return reinterpret_cast<PyObject *>(PyFrame_New(
        PyThreadState_Get(), reinterpret_cast<PyCodeObject *>(code), globals.ptr(), nullptr));
}

PyMemberDef coro_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(CoroObject, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)),
     METH_FASTCALL, "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine."},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef coro_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"cr_code", get_code, nullptr, nullptr, nullptr},
    {"cr_frame", get_frame, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

} // namespace

Coro::~Coro() {
    if (h_)
        h_.destroy();
}

nb::object Coro::start(const char *qualname) && {
    CoroObject *c = PyObject_GC_New(CoroObject, coro_type);
    if (!c)
        throw_error();
    c->h = h_;
    h_ = {};
    c->qualname = qualname;
    c->weakrefs = nullptr;
    c->started = false;
    c->running = false;
    PyObject_GC_Track(c);
    return nb::steal(reinterpret_cast<PyObject *>(c));
}

namespace {

// Recently freed frames by size class (64-byte steps up to 4 KiB). Frames are
// only made and destroyed while holding the GIL, so no further locking.
constexpr size_t frame_granule = 64;
constexpr size_t frame_classes = 64;
constexpr size_t frames_kept = 32;

struct FramePool {
    std::array<std::array<void *, frames_kept>, frame_classes> free{};
    std::array<size_t, frame_classes> count{};

    ~FramePool() {
        for (size_t c = 0; c < frame_classes; ++c)
            for (size_t i = 0; i < count[c]; ++i)
                ::operator delete(free[c][i]);
    }
};

FramePool &frame_pool() {
    static FramePool pool;
    return pool;
}

size_t frame_class(size_t size) { return (size + frame_granule - 1) / frame_granule; }

} // namespace

// Under AddressSanitizer every frame goes straight to the allocator, so that
// a use after free is still caught.
#ifdef KAVIO_SANITIZE
constexpr bool pool_frames = false;
#else
constexpr bool pool_frames = true;
#endif

void *Promise::operator new(size_t size) {
    size_t c = frame_class(size);
    if (pool_frames && c < frame_classes) {
        FramePool &pool = frame_pool();
        if (pool.count[c] > 0)
            return pool.free[c][--pool.count[c]];
        return ::operator new(c * frame_granule);
    }
    return ::operator new(size);
}

void Promise::operator delete(void *frame, size_t size) noexcept {
    size_t c = frame_class(size);
    if (pool_frames && c < frame_classes) {
        FramePool &pool = frame_pool();
        if (pool.count[c] < frames_kept) {
            pool.free[c][pool.count[c]++] = frame;
            return;
        }
    }
    ::operator delete(frame);
}

void Promise::unhandled_exception() noexcept {
    set_error_from_current();
    error = take_body_error();
}

void resume_in_module(Promise &p) noexcept {
    Promise *outer = running_frame;  // a body may drive another one synchronously
    running_frame = &p;
    Handle::from_promise(p).resume();
    running_frame = outer;
}

int Promise::traverse(visitproc visit, void *arg) const {
    Py_VISIT(awaiting);
    Py_VISIT(resume_value);
    Py_VISIT(resume_error);
    Py_VISIT(result);
    Py_VISIT(error);
    for (size_t i = 0; i < nparams; ++i)
        Py_VISIT(params[i]->ptr());
    for (const Ref *r = locals; r; r = r->next_)
        Py_VISIT(r->ptr());
    return child ? child.promise().traverse(visit, arg) : 0;
}

void Ref::link() noexcept {
    Promise *p = running_frame;
    if (!p)
        return;
    owner_ = p;
    next_ = p->locals;
    if (next_)
        next_->prev_ = this;
    p->locals = this;
}

void Ref::unlink() noexcept {
    if (!owner_)
        return;
    if (prev_)
        prev_->next_ = next_;
    else
        owner_->locals = next_;
    if (next_)
        next_->prev_ = prev_;
    owner_ = nullptr;
}

Promise::~Promise() {
    if (child)
        child.destroy();  // a body awaited directly dies with its awaiter
    // Locals die before the promise; one left here would dangle.
    for (Ref *r = locals; r; r = r->next_)
        r->owner_ = nullptr;
    Py_XDECREF(awaiting);
    Py_XDECREF(resume_value);
    Py_XDECREF(resume_error);
    Py_XDECREF(result);
    Py_XDECREF(error);
}

namespace {
// A generator made by a @types.coroutine function: awaitable as it is.
bool is_generator_coroutine(PyObject *o) noexcept {
    if (!PyGen_CheckExact(o))
        return false;
    PyCodeObject *code = PyGen_GetCode(reinterpret_cast<PyGenObject *>(o));
    bool yes = (code->co_flags & CO_ITERABLE_COROUTINE) != 0;
    Py_DECREF(code);
    return yes;
}
} // namespace

Await::Await(nb::object awaitable) {
    PyObject *o = awaitable.ptr();
    PyTypeObject *tp = Py_TYPE(o);
    if (tp == coro_type || PyCoro_CheckExact(o) || is_generator_coroutine(o)) {
        iter_ = std::move(awaitable);
        return;
    }
    unaryfunc getter = tp->tp_as_async ? tp->tp_as_async->am_await : nullptr;
    if (!getter)
        raisef(PyExc_TypeError, "object %s can't be used in 'await' expression", tp->tp_name);
    nb::object it = check(getter(o));
    if (PyCoro_CheckExact(it.ptr()) || is_generator_coroutine(it.ptr()))
        raise(PyExc_TypeError, "__await__() returned a coroutine");
    if (!PyIter_Check(it.ptr()))
        raisef(PyExc_TypeError, "__await__() returned non-iterator of type '%s'",
               Py_TYPE(it.ptr())->tp_name);
    iter_ = std::move(it);
}

nb::object take_resumption(Promise &p) {
    if (PyObject *err = p.resume_error) {
        p.resume_error = nullptr;
        PyErr_SetRaisedException(err);
        throw nb::python_error();
    }
    return nb::steal(std::exchange(p.resume_value, nullptr));
}

nb::object Await::await_resume() { return take_resumption(*promise_); }

bool is_bridge_coroutine(nb::handle o) noexcept { return Py_TYPE(o.ptr()) == coro_type; }

void init_bridge(nb::handle module) {
    if (coro_type)
        return;
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(coro_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void *>(coro_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(coro_clear)},
        {Py_tp_finalize, reinterpret_cast<void *>(coro_finalize)},
        {Py_tp_repr, reinterpret_cast<void *>(coro_repr)},
        {Py_tp_iter, reinterpret_cast<void *>(coro_self)},
        {Py_tp_iternext, reinterpret_cast<void *>(coro_iternext)},
        {Py_tp_methods, coro_methods},
        {Py_tp_getset, coro_getset},
        {Py_tp_members, coro_members},
        {Py_am_await, reinterpret_cast<void *>(coro_self)},
        {Py_am_send, reinterpret_cast<void *>(coro_am_send)},
        {0, nullptr}};
    static PyType_Spec spec = {"kavio_inference.coroutine", sizeof(CoroObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
    coro_type = reinterpret_cast<PyTypeObject *>(
        check(PyType_FromModuleAndSpec(module.ptr(), &spec, nullptr)).release().ptr());
    PyObject *file = nullptr;
    if (get_optional_attr(module.ptr(), KV_ID(__file__), &file) < 0 ||
        (file && !PyUnicode_Check(file))) {
        PyErr_Clear();
        Py_CLEAR(file);
    }
    source_file = file ? file : Py_NewRef(getattr(module, KV_ID(__name__)).ptr());
}

} // namespace kv
