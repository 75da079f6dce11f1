// Our own asynchronous operations, and running them directly.
//
// A step calls operations of its own class and of other modules (the engine a
// processor's `_execute`, a skill processor the base class's
// `process_sim_sensors`, a selector its child's `_execute`). Where the object's
// look-up still finds the operation as its module defined it, nothing a user
// can observe differs between calling it and running its body as a nested
// frame of the caller's own coroutine object (kv::Nested), which saves a
// coroutine object and a Python call per level. `kv::await_op` takes one path
// or the other; the arguments are written once, as for the call, and both
// paths check them with the operation's own parameter list.
//
// Each module lists its operations in one table, published as its
// `_operations` capsule; other modules find them with `operation_of`.
#pragma once

#include "classdef.h"
#include "coro.h"

#include <optional>

namespace kv {

struct Operation {
    Params &params;
    // Checks the parsed arguments as the Python entry does and makes the
    // body's frame, not started; null with the Python error set. Frames are
    // handed between modules by address (each module has its own Coro type).
    void *(*start)(PyObject *self, const Args &args) noexcept;
    // Set when the class is made: the attribute name (interned) and the class
    // attribute as defined (owned, so that its address is never reused).
    PyObject *name = nullptr;
    PyObject *original = nullptr;
};

// The starter for a body made by `Make` from parsed arguments.
template <Coro (*Make)(nb::handle self, const Args &)>
void *start_operation(PyObject *self, const Args &args) noexcept {
    try {
        return Make(nb::handle(self), args).release().address();
    } catch (...) {
        set_error_from_current();
        return nullptr;
    }
}

// The METH_FASTCALL entry of an operation: the body as a coroutine object.
template <Operation &Op>
PyObject *operation_fastcall(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kwnames) noexcept {
    try {
        Args a;
        parse(Op.params, args, nargs, kwnames, a);
        void *frame = Op.start(self, a);
        if (!frame)
            throw_error();
        return Coro(Handle::from_address(frame)).start(Op.params.qualname.c_str()).release().ptr();
    } catch (...) {
        set_error_from_current();
        return nullptr;
    }
}

// `Def` of an operation; make_class records its name and original.
template <Operation &Op>
Def async_op(const char *doc = nullptr, Kind kind = Kind::method) {
    return Def{Op.params, &operation_fastcall<Op>, doc, kind, true, &Op};
}

// Awaits either our body directly or the awaitable an ordinary call returned.
class Pending {
public:
    explicit Pending(Coro &&body) noexcept { nested_.emplace(std::move(body)); }
    explicit Pending(nb::object &&awaitable) { awaited_.emplace(std::move(awaitable)); }
    bool await_ready() const noexcept { return false; }
    void await_suspend(Handle h) noexcept {
        if (nested_)
            nested_->await_suspend(h);
        else
            awaited_->await_suspend(h);
    }
    nb::object await_resume() { return nested_ ? nested_->await_resume() : awaited_->await_resume(); }

private:
    std::optional<Nested> nested_;
    std::optional<Await> awaited_;
};

// The untyped forms of the calls below: `argv[1..nargs]` holds the arguments,
// the last of them keyword values named by `kwnames`; `argv[0]` is free for self.
Pending await_op_v(nb::handle self, PyObject *name, const Operation *const *ops, size_t nops,
                   PyObject **argv, size_t nargs, PyObject *kwnames);
Pending await_super_op_v(nb::handle cls, nb::handle self, PyObject *name, const Operation *op,
                         PyObject *const *argv, size_t nargs);

// `self.name(*args)`: the body of `op` while the look-up still finds it, else
// the call. A null `op` (its module not loaded) never matches. (Variadic, not
// a braced list: GCC 12 cannot keep a braced list alive across a suspension.)
template <typename... A>
Pending await_op(nb::handle self, PyObject *name, const Operation *op, const A &...args) {
    PyObject *argv[] = {nullptr, nb::handle(args).ptr()...};
    return await_op_v(self, name, &op, 1, argv, sizeof...(A), nullptr);
}

// As await_op, the last `PyTuple_GET_SIZE(kwnames)` arguments by keyword.
template <typename... A>
Pending await_op_kw(nb::handle self, PyObject *name, const Operation *op, PyObject *kwnames,
                    const A &...args) {
    PyObject *argv[] = {nullptr, nb::handle(args).ptr()...};
    return await_op_v(self, name, &op, 1, argv, sizeof...(A), kwnames);
}

// `processor._execute(*args)` (keywords as await_op_kw): the step of our
// plain skills or our selectors.
const Operation *const *step_operations();
template <typename... A>
Pending await_step(nb::handle processor, PyObject *kwnames, const A &...args) {
    PyObject *argv[] = {nullptr, nb::handle(args).ptr()...};
    return await_op_v(processor, KV_ID(_execute), step_operations(), 2, argv, sizeof...(A),
                      kwnames);
}

// `super(cls, self).name(*args)`, directly while the look-up along the MRO
// after `cls` finds `op` as defined.
template <typename... A>
Pending await_super_op(nb::handle cls, nb::handle self, PyObject *name, const Operation *op,
                       const A &...args) {
    PyObject *argv[] = {self.ptr(), nb::handle(args).ptr()...};
    return await_super_op_v(cls, self, name, op, argv, 1 + sizeof...(A));
}

// Publishes the module's operations as its `_operations`.
void publish_operations(nb::handle module, std::initializer_list<Operation *> ops);

// The operation `name` of `kavio_inference.<module>` when that module is
// loaded (an object of one of its classes implies it is), else null.
const Operation *operation_of(const char *module, PyObject *name);

} // namespace kv
