// Exposing callables and classes. Classes are built with `type(name, bases,
// namespace)`, so they are ordinary Python classes: instances carry a __dict__,
// Python code can subclass them and override or patch any operation. Their
// operations are CPython method descriptors with text signatures, so `inspect`
// sees parameter names and defaults and `__doc__` holds just the documentation.
#pragma once

#include "args.h"

namespace kv {

struct Operation;

// abstract_method: a method that subclasses must override; it carries
// `__isabstractmethod__` (construction is not refused: no ABCMeta).
enum class Kind { method, abstract_method, static_method, function };

struct Def {
    Params &params;
    _PyCFunctionFastWithKeywords fn;
    const char *doc = nullptr;  // documentation, or null
    Kind kind = Kind::method;
    bool is_async = false;  // returns a coroutine: a coroutine function to `inspect`
    Operation *op = nullptr;  // an operation our own calls may run directly (ops.h)
};

// `Def` for `F` taking parameters `P`.
template <Params &P, Impl F>
Def def(const char *doc = nullptr, Kind kind = Kind::method) {
    return Def{P, &fastcall<P, F>, doc, kind};
}

// `Def` for an asynchronous operation: `F` returns a coroutine object.
template <Params &P, Impl F>
Def async_def(const char *doc = nullptr, Kind kind = Kind::method) {
    return Def{P, &fastcall<P, F>, doc, kind, true};
}

// Creates `class name(*bases)` in `module` with the given operations and binds
// it as the module attribute `name`.
nb::object make_class(nb::handle module, const char *name, nb::handle bases,
                      const char *doc, std::initializer_list<Def> defs);

// Adds module-level functions.
void add_functions(nb::handle module, std::initializer_list<Def> defs);

// `super(cls, args[0]).name(*args[1:])`. Where the look-up along the MRO finds
// a plain function it is called with self first, as the bound method super()
// would make calls it (one of our forwarding operations: its implementation);
// anything else goes through super() itself.
PyObject *vectorcall_super(PyObject *cls, PyObject *name, PyObject *const *args, size_t nargs);

// What `super(cls, self).name` finds along type(self)'s MRO after `cls`, as a
// borrowed reference (the class attribute itself, unbound), or null (nothing
// found, or an error, which is cleared: the ordinary call raises it again).
PyObject *super_lookup(PyObject *cls, PyObject *self, PyObject *name) noexcept;

// Calls `super(cls, self).name(*args)`.
template <typename... A>
nb::object call_super(nb::handle cls, nb::handle self, PyObject *name, const A &...args) {
    PyObject *argv[] = {self.ptr(), nb::handle(args).ptr()...};
    return check(vectorcall_super(cls.ptr(), name, argv, 1 + sizeof...(A)));
}

// The two guards behind every fast path that stands in for a Python call:
//
// True when `self.name` finds `function` on self's class (the class attribute,
// not shadowed by the instance, not replaced by a subclass or a patch): the
// caller may then run that operation's body itself.
bool resolves_to(nb::handle self, PyObject *name, PyObject *function) noexcept;

// True when `attribute`, a class or module attribute just read, is still
// `original`, the one the module defined: the caller may then run its own
// implementation in place of calling it.
inline bool still_original(nb::handle attribute, PyObject *original) noexcept {
    return original && attribute.ptr() == original;
}

} // namespace kv
