// Small helpers over the CPython C API shared by every module: interned names,
// attribute look-ups, calls through vectorcall, error raising and translation.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <string_view>
#include <utility>

namespace nb = nanobind;

namespace kv {

// An interned Python string created once per call site. `KV_ID(foo)` gives the
// borrowed str "foo"; identifiers are the common case, KV_STR takes a literal.
#define KV_STR(literal)                                                      \
    ([]() -> PyObject * {                                                    \
        static PyObject *s_ = ::kv::intern_or_die(literal);                  \
        return s_;                                                           \
    }())
#define KV_ID(name) KV_STR(#name)

// A tuple of keyword names for vectorcall, created once per call site.
#define KV_KWNAMES(...)                                                      \
    ([]() -> PyObject * {                                                    \
        static PyObject *t_ = ::kv::make_kwnames({__VA_ARGS__});             \
        return t_;                                                           \
    }())

PyObject *intern_or_die(const char *s);
PyObject *make_kwnames(std::initializer_list<const char *> names);

// Throws the pending Python error as nb::python_error.
[[noreturn]] void throw_error();
// Sets `type(message)` as the pending error and throws it.
[[noreturn]] void raise(PyObject *type, const char *message);
[[noreturn]] void raise(PyObject *type, nb::handle message);
// Sets `type(PyUnicode_FromFormat(fmt, ...))` and throws it.
[[noreturn]] void raisef(PyObject *type, const char *fmt, ...);

// Translates the C++ exception being handled into the pending Python error.
// Call only from inside a catch block.
void set_error_from_current() noexcept;

// Steals a new reference, throwing the pending error when it is null.
inline nb::object check(PyObject *o) {
    if (!o)
        throw_error();
    return nb::steal(o);
}

inline nb::object getattr(nb::handle o, PyObject *name) {
    return check(PyObject_GetAttr(o.ptr(), name));
}

// `module.name` for one of our modules' collaborators: read from the module's
// dictionary, where every binding and every patch of it lives, when nothing
// else could answer (a plain module whose type defines no such attribute);
// otherwise, and for a missing name, the ordinary look-up.
inline nb::object module_attr(nb::handle module, PyObject *name) {
    if (Py_TYPE(module.ptr()) == &PyModule_Type && !_PyType_Lookup(&PyModule_Type, name)) {
        PyObject *value = PyDict_GetItemWithError(PyModule_GetDict(module.ptr()), name);
        if (value)
            return nb::borrow(value);
        if (PyErr_Occurred())
            throw_error();
    }
    return getattr(module, name);
}

inline nb::object getitem(nb::handle o, nb::handle key) {
    return check(PyObject_GetItem(o.ptr(), key.ptr()));
}

inline void setattr(nb::handle o, PyObject *name, nb::handle value) {
    if (PyObject_SetAttr(o.ptr(), name, value.ptr()) != 0)
        throw_error();
}

inline bool truthy(nb::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0)
        throw_error();
    return r != 0;
}

inline bool is_none(nb::handle o) { return o.ptr() == Py_None; }

inline nb::object none() { return nb::none(); }
inline nb::object boolean(bool b) { return nb::borrow(b ? Py_True : Py_False); }

// Calls `callable(*args)`; arguments are borrowed handles.
template <typename... A>
nb::object call(nb::handle callable, const A &...args) {
    PyObject *argv[] = {nullptr, nb::handle(args).ptr()...};
    return check(PyObject_Vectorcall(callable.ptr(), argv + 1,
                                     sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     nullptr));
}

// Calls `callable(*positional, **dict(zip(kwnames, keyword_values)))`; `args`
// holds the positional values followed by the keyword values.
nb::object call_kw(nb::handle callable, std::initializer_list<nb::handle> args,
                   PyObject *kwnames);

// `obj.name` when it exists: 1 with `*result` a new reference, 0 when the
// attribute is missing (no error set), -1 on any other error.
inline int get_optional_attr(PyObject *obj, PyObject *name, PyObject **result) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(obj, name, result);
#else
    return _PyObject_LookupAttr(obj, name, result);
#endif
}

// The look-up a method call makes: `*method` (a new reference, null with the
// error set on failure) is either the class's function itself, not bound
// (the result is 1: call it with `obj` first), or whatever the attribute
// look-up gives (0: call it as it is).
int get_method(PyObject *obj, PyObject *name, PyObject **method);

// `args[0].name(*args[1:])` as PyObject_VectorcallMethod does it, through
// ordinary attribute look-up, so instance attributes, subclass overrides and
// patches take effect. One difference nobody can observe: where the look-up
// finds one of this package's asynchronous operations (a Python function that
// only forwards to its compiled implementation), the implementation is called
// directly.
PyObject *vectorcall_method(PyObject *name, PyObject *const *args, size_t nargs,
                            PyObject *kwnames);

// The key, in the globals of such a forwarding function, of its implementation.
#define KV_OPERATION_KEY "__kavio_operation__"

// What to call for the function `fn` found on a class: its implementation when
// `fn` is one of our forwarding functions, else `fn` itself (borrowed; null
// with the error set when the look-up fails).
PyObject *operation_target(PyObject *fn);

// Calls `self.name(*args)` (see vectorcall_method).
template <typename... A>
nb::object call_method(nb::handle self, PyObject *name, const A &...args) {
    PyObject *argv[] = {self.ptr(), nb::handle(args).ptr()...};
    return check(vectorcall_method(name, argv, 1 + sizeof...(A), nullptr));
}

// As call_method, with trailing keyword values named by `kwnames`.
nb::object call_method_kw(nb::handle self, PyObject *name,
                          std::initializer_list<nb::handle> args, PyObject *kwnames);

// `import name` (returns the leaf module, like importlib.import_module).
nb::object import(const char *name);
// `from module import name`: ImportError when the name is missing.
nb::object import_from(const char *module, const char *name);

// Binds `name` as an attribute of `module` (collaborators live on the module so
// that they are looked up afresh, and patchable, at each use).
void bind(nb::handle module, const char *name, nb::handle value);

// `first, second = pair` as the host unpacks: anything but two items is a
// ValueError; a non-iterable raises `non_iterable` (TypeError, as the host).
std::pair<nb::object, nb::object> unpack_pair(nb::handle pair,
                                              PyObject *non_iterable = PyExc_TypeError);

// The class name of `o` as the host prints it (type(o).__name__).
nb::str type_name(nb::handle o);

// True when `e` belongs to the ordinary exception family (Exception and its
// subclasses); cancellation, KeyboardInterrupt, SystemExit and GeneratorExit
// do not.
inline bool is_ordinary(const nb::python_error &e) { return e.matches(PyExc_Exception); }

} // namespace kv
