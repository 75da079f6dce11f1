// kavio_inference.halvic: InferenceNetworkMgr, a network manager whose remote
// calls hand back their coroutine for the caller's own event loop.
#include "kv.h"

namespace {

using kv::Args;
using kv::Coro;

// `_call_method(attr, *args, **kwargs)`: calls `attr` and returns its result
// unrun. Takes its arguments as they come, so no parameter parsing.
kv::Params P_call_method{"_call_method", {"attr", "*args", "**kwargs"}};
PyObject *call_method(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                      PyObject *kwnames) noexcept {
    // A keyword naming a parameter already given by position is refused, as
    // the host does for a function with this signature: `self` always is,
    // `attr` when it came by position.
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, i);
        if (PyUnicode_CompareWithASCIIString(key, "self") == 0 ||
            (nargs >= 1 && PyUnicode_CompareWithASCIIString(key, "attr") == 0)) {
            PyErr_Format(PyExc_TypeError,
                         "InferenceNetworkMgr._call_method() got multiple values for argument '%U'",
                         key);
            return nullptr;
        }
    }
    if (nargs >= 1)
        return PyObject_Vectorcall(args[0], args + 1, static_cast<size_t>(nargs - 1), kwnames);
    // No positional arguments: `attr` may still come by keyword.
    try {
        nb::object kwargs = kv::check(PyDict_New());
        nb::object attr;
        for (Py_ssize_t i = 0; i < nkw; ++i) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, i);
            if (PyUnicode_CompareWithASCIIString(key, "attr") == 0)
                attr = nb::borrow(args[i]);
            else if (PyDict_SetItem(kwargs.ptr(), key, args[i]))
                kv::throw_error();
        }
        if (!attr.is_valid())
            kv::raise(PyExc_TypeError, "InferenceNetworkMgr._call_method() missing 1 required "
                                       "positional argument: 'attr'");
        nb::object no_args = kv::check(PyTuple_New(0));
        return kv::check(PyObject_Call(attr.ptr(), no_args.ptr(), kwargs.ptr())).release().ptr();
    } catch (...) {
        kv::set_error_from_current();
        return nullptr;
    }
}

Coro stop_all_body(nb::object self) {
    for (PyObject *manager : {KV_ID(call_sim_mgr), KV_ID(call_remote_skill_mgr),
                              KV_ID(call_remote_perceptor_mgr),
                              KV_ID(call_remote_controller_mgr)}) {
        kv::Ref stopping = kv::call_method(self, manager, KV_ID(stop_all));
        co_await kv::await(std::move(stopping));
    }
    co_return nb::none();
}

kv::Params P_stop_all{"stop_all", {}};
Coro stop_all(nb::handle self, const Args &) {
    return stop_all_body(nb::borrow(self));
}
kv::Operation op_stop_all{P_stop_all, &kv::start_operation<stop_all>};

} // namespace

KV_MODULE(halvic, m) {
    kv::init_module(m, "kavio_inference.halvic");
    nb::object base = kv::import_from("kavio_core.networking.network_mgr", "NetworkMgr");
    kv::bind(m, "NetworkMgr", base);
    kv::make_class(
        m, "InferenceNetworkMgr", nb::make_tuple(base),
        "A NetworkMgr subclass designed for asynchronous contexts: remote calls return "
        "coroutines directly for callers to await, which avoids the event-loop conflict "
        "entirely.",
        {
            kv::Def{P_call_method, call_method,
                    "Call attr with the given arguments and return its result unrun: the "
                    "coroutine itself for a coroutine function, the plain value otherwise."},
            kv::async_op<op_stop_all>(
                "Stop the simulator manager, then the remote skill, perceptor and controller "
                "managers, one after the other."),
        });
}
