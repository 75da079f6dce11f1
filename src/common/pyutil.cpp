/*
 * Python C-API helpers shared by the modules: interned names, raising and reporting errors, calls
 * by vectorcall, and imports. Errors follow one rule: a Python error is set, then nb::python_error
 * is thrown, and set_error_from_current turns any C++ exception back into a set Python error at a
 * noexcept boundary. Method calls go through get_method and vectorcall_method. A class function is
 * called unbound with self in args[0]; an instance attribute is called without self.
 * operation_target may swap a function for the entry its module's globals hold under
 * KV_OPERATION_KEY.
 */
#include "pyutil.h"

#include <cstdarg>
#include <cstdio>
#include <new>
#include <typeinfo>

namespace kv {

// Aborts the process on failure instead of raising, so callers may treat the result as never null;
// the returned name is never released.
PyObject *intern_or_die(const char *s) {
    PyObject *o = PyUnicode_InternFromString(s);
    if (!o)
        Py_FatalError("kavio_inference: cannot intern a name");
    return o;  // immortal for the life of the process, like a code object's names
}

// Each entry gets a reference of its own because PyTuple_SET_ITEM steals one; as with
// intern_or_die, failure aborts the process.
PyObject *make_kwnames(std::initializer_list<const char *> names) {
    PyObject *t = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
    if (!t)
        Py_FatalError("kavio_inference: cannot build keyword names");
    Py_ssize_t i = 0;
    for (const char *n : names)
        PyTuple_SET_ITEM(t, i++, Py_NewRef(intern_or_die(n)));
    return t;
}

// Guarantees an exception is set, so nb::python_error always has one to capture.
void throw_error() {
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
    throw nb::python_error();
}

void raise(PyObject *type, const char *message) {
    PyErr_SetString(type, message);
    throw nb::python_error();
}

void raise(PyObject *type, nb::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw nb::python_error();
}

// Uses PyUnicode_FromFormat's codes (such as %s and %zd); if the formatting itself fails, that
// error is thrown instead.
void raisef(PyObject *type, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    PyObject *msg = PyUnicode_FromFormatV(fmt, ap);
    va_end(ap);
    if (!msg)
        throw_error();
    PyErr_SetObject(type, msg);
    Py_DECREF(msg);
    throw nb::python_error();
}

// Must be called inside a catch handler, since the bare `throw` rethrows the exception being
// handled. Python errors are restored as they were, nanobind's built-in exceptions map to the
// matching Python type, and unlisted kinds become RuntimeError.
void set_error_from_current() noexcept {
    try {
        throw;
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const nb::builtin_exception &e) {
        PyObject *type = PyExc_RuntimeError;
        switch (e.type()) {
            case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
            case nb::exception_type::index_error: type = PyExc_IndexError; break;
            case nb::exception_type::key_error: type = PyExc_KeyError; break;
            case nb::exception_type::value_error: type = PyExc_ValueError; break;
            case nb::exception_type::type_error: type = PyExc_TypeError; break;
            case nb::exception_type::buffer_error: type = PyExc_BufferError; break;
            case nb::exception_type::import_error: type = PyExc_ImportError; break;
            case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
            default: break;
        }
        PyErr_SetString(type, e.what());
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::bad_cast &e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

// Slot 0 of argv is left free so that PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee borrow it,
// for example for a bound method's self. With three args and one keyword name, the positional
// count is 3 - 1 = 2, and the last value is the keyword's.
nb::object call_kw(nb::handle callable, std::initializer_list<nb::handle> args,
                   PyObject *kwnames) {
    constexpr size_t max_args = 16;
    PyObject *argv[max_args + 1];
    if (args.size() > max_args)
        raise(PyExc_SystemError, "too many arguments for one call");
    size_t n = 0;
    for (nb::handle h : args)
        argv[1 + n++] = h.ptr();
    size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    return check(PyObject_Vectorcall(callable.ptr(), argv + 1,
                                     (n - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// Like call_kw, but argv[0] holds self and the count includes it: two args and no keywords give 1
// + 2 = 3.
nb::object call_method_kw(nb::handle self, PyObject *name,
                          std::initializer_list<nb::handle> args, PyObject *kwnames) {
    constexpr size_t max_args = 16;
    PyObject *argv[max_args + 1];
    if (args.size() > max_args)
        raise(PyExc_SystemError, "too many arguments for one call");
    argv[0] = self.ptr();
    size_t n = 0;
    for (nb::handle h : args)
        argv[1 + n++] = h.ptr();
    size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    return check(vectorcall_method(name, argv, 1 + n - nkw, kwnames));
}

// A Python function is replaced by the entry its globals hold under KV_OPERATION_KEY when that
// entry exists. Anything else is returned as it is. The result is borrowed, and it is null only
// when the dictionary look-up itself failed.
PyObject *operation_target(PyObject *fn) {
    if (!PyFunction_Check(fn))
        return fn;
    PyObject *impl = PyDict_GetItemWithError(PyFunction_GET_GLOBALS(fn), KV_STR(KV_OPERATION_KEY));
    return impl ? impl : PyErr_Occurred() ? nullptr : fn;
}

// Returns 1 with an unbound new reference in *method when self must be passed. Otherwise it
// returns 0 with a bound or plain attribute, or with null and the error set.
int get_method(PyObject *obj, PyObject *name, PyObject **method) {
#if PY_VERSION_HEX < 0x030D0000
    return _PyObject_GetMethod(obj, name, method);  // the interpreter's own, while it exports it
#else
    // What the interpreter's own look-up does: a function (or method
    // descriptor) on the class that no instance attribute shadows comes back
    // unbound; anything else as the ordinary attribute look-up gives it.
    PyTypeObject *type = Py_TYPE(obj);
    *method = nullptr;
    if (type->tp_getattro != PyObject_GenericGetAttr || !PyUnicode_CheckExact(name)) {
        *method = PyObject_GetAttr(obj, name);
        return 0;
    }
    PyObject *descr = _PyType_Lookup(type, name);  // borrowed
    // Anything not flagged as a method descriptor is left to the ordinary look-up, which binds it.
    if (!descr || !PyType_HasFeature(Py_TYPE(descr), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        *method = PyObject_GetAttr(obj, name);
        return 0;
    }
    Py_INCREF(descr);  // the instance's dictionary may run code that changes the class
    // An instance attribute of the same name shadows the class's function, so the instance
    // dictionary is checked whenever the type has one.
    if ((type->tp_flags & Py_TPFLAGS_MANAGED_DICT) || type->tp_dictoffset) {
        PyObject *dict = PyObject_GenericGetDict(obj, nullptr);
        if (!dict) {
            Py_DECREF(descr);
            return 0;
        }
        PyObject *own = nullptr;
        int found = PyDict_GetItemRef(dict, name, &own);
        Py_DECREF(dict);
        // found is 1 on a hit and -1 on an error; in both cases `own` is what the caller gets.
        if (found != 0) {
            Py_DECREF(descr);
            *method = own;  // the instance's attribute, or null with the error set
            return 0;
        }
    }
    *method = descr;
    return 1;
#endif
}

// args[0] is self and nargs counts it; keyword values follow the positional ones.
PyObject *vectorcall_method(PyObject *name, PyObject *const *args, size_t nargs,
                            PyObject *kwnames) {
    PyObject *callable = nullptr;
    int unbound = get_method(args[0], name, &callable);
    if (!callable)
        return nullptr;
    PyObject *result;
    if (unbound) {
        // On the unbound path, operation_target's replacement receives self as its first argument,
        // just as the function would.
        PyObject *target = operation_target(callable);
        result = target ? PyObject_Vectorcall(target, args, nargs, kwnames) : nullptr;
    } else {
        // An attribute of the instance (or a bound result of __getattribute__):
        // called without self, in the caller's argument array.
        result = PyObject_Vectorcall(callable, args + 1, (nargs - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     kwnames);
    }
    Py_DECREF(callable);
    return result;
}

nb::object import(const char *name) { return check(PyImport_ImportModule(name)); }

// Mirrors `from module import name`: first the attribute, then the submodule `module.name`, and
// otherwise an ImportError naming both.
nb::object import_from(const char *module, const char *name) {
    nb::object mod = import(module);
    PyObject *value = PyObject_GetAttrString(mod.ptr(), name);
    if (value)
        return nb::steal(value);
    // Any error other than a missing attribute propagates unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        throw_error();
    PyErr_Clear();
    // As `from package import name` does: the name may be a submodule.
    char full[512];
    std::snprintf(full, sizeof full, "%s.%s", module, name);
    PyObject *sub = PyImport_ImportModule(full);
    if (sub)
        return nb::steal(sub);
    // Only ModuleNotFoundError is replaced by the ImportError below; any other failure while
    // importing propagates.
    if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError))
        throw_error();
    PyErr_Clear();
    PyObject *msg = PyUnicode_FromFormat("cannot import name '%s' from '%s'", name, module);
    if (!msg)
        throw_error();
    PyObject *modname = PyUnicode_FromString(module);
    // If the module name cannot be built, no ImportError is set, and throw_error raises the error
    // left by PyUnicode_FromString.
    if (modname)
        PyErr_SetImportError(msg, modname, nullptr);
    Py_XDECREF(modname);
    Py_DECREF(msg);
    throw_error();
}

void bind(nb::handle module, const char *name, nb::handle value) {
    if (PyObject_SetAttrString(module.ptr(), name, value.ptr()) != 0)
        throw_error();
}

// An exact 2-tuple is unpacked directly. Any other iterable gives up at most three items, enough
// to tell "not enough" from "too many" without draining it; a five-element list, for example,
// raises "too many values" after three reads.
std::pair<nb::object, nb::object> unpack_pair(nb::handle pair, PyObject *non_iterable) {
    PyObject *p = pair.ptr();
    if (PyTuple_CheckExact(p) && PyTuple_GET_SIZE(p) == 2)
        return {nb::borrow(PyTuple_GET_ITEM(p, 0)), nb::borrow(PyTuple_GET_ITEM(p, 1))};
    PyObject *it = PyObject_GetIter(p);
    if (!it) {
        // Only a TypeError from iter() means the value is not iterable; it becomes `non_iterable`
        // with Python's own unpacking message.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raisef(non_iterable, "cannot unpack non-iterable %s object", Py_TYPE(p)->tp_name);
        }
        throw_error();
    }
    nb::object iter = nb::steal(it);
    nb::object items[3];
    Py_ssize_t n = 0;
    while (n < 3) {
        PyObject *item = PyIter_Next(iter.ptr());
        if (!item) {
            if (PyErr_Occurred())
                throw_error();
            break;
        }
        items[n++] = nb::steal(item);
    }
    if (n < 2)
        raisef(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
    if (n > 2)
        raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    return {std::move(items[0]), std::move(items[1])};
}

// PyType_GetName gives the type's short name, without its module or enclosing classes.
nb::str type_name(nb::handle o) {
    return nb::steal<nb::str>(check(PyType_GetName(Py_TYPE(o.ptr()))).release());
}

} // namespace kv
