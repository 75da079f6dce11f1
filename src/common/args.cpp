#include "args.h"

#include <cstring>

namespace kv {

Params::Params(const char *name_, std::initializer_list<const char *> entries_) : name(name_) {
    for (const char *e : entries_) {
        if (count == max_params) {
            overflow = true;
            break;
        }
        entries[count] = e;
        if (!std::strchr(e, '='))
            required = count + 1;
        ++count;
    }
}

namespace {

Py_ssize_t find_key(const Params &p, PyObject *key) {
    for (size_t i = 0; i < p.count; ++i)
        if (p.keys[i] == key)
            return static_cast<Py_ssize_t>(i);
    for (size_t i = 0; i < p.count; ++i)
        if (PyUnicode_Compare(p.keys[i], key) == 0)
            return static_cast<Py_ssize_t>(i);
    return -1;
}

[[noreturn]] void missing(const Params &p, const Args &out) {
    // "f() missing 2 required positional arguments: 'a' and 'b'"
    std::string names;
    size_t n = 0;
    for (size_t i = 0; i < p.required; ++i)
        if (!out.v[i])
            ++n;
    size_t seen = 0;
    for (size_t i = 0; i < p.required; ++i) {
        if (out.v[i])
            continue;
        if (seen > 0)
            names += (seen + 1 == n) ? (n > 2 ? ", and " : " and ") : ", ";
        names += "'";
        names += PyUnicode_AsUTF8(p.keys[i]);
        names += "'";
        ++seen;
    }
    raisef(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s",
           p.qualname.c_str(), n, n == 1 ? "" : "s", names.c_str());
}

} // namespace

void parse(const Params &p, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
           Args &out) {
    size_t npos = static_cast<size_t>(nargs);
    if (npos > p.count) {
        size_t self = p.is_method ? 1 : 0;
        if (p.required == p.count)
            raisef(PyExc_TypeError, "%s() takes %zu positional argument%s but %zu %s given",
                   p.qualname.c_str(), p.count + self, p.count + self == 1 ? "" : "s",
                   npos + self, npos + self == 1 ? "was" : "were");
        raisef(PyExc_TypeError, "%s() takes from %zu to %zu positional arguments but %zu were given",
               p.qualname.c_str(), p.required + self, p.count + self, npos + self);
    }
    for (size_t i = 0; i < npos; ++i)
        out.v[i] = args[i];
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            Py_ssize_t i = find_key(p, key);
            if (i < 0)
                raisef(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                       p.qualname.c_str(), key);
            if (out.v[i])
                raisef(PyExc_TypeError, "%s() got multiple values for argument '%U'",
                       p.qualname.c_str(), key);
            out.v[i] = args[nargs + k];
        }
    }
    for (size_t i = 0; i < p.required; ++i)
        if (!out.v[i])
            missing(p, out);
}

namespace {
[[noreturn]] void wrong_type(nb::handle value, PyTypeObject *expected, const char *name) {
    nb::object want = check(PyType_GetName(expected));
    raisef(PyExc_TypeError, "Argument '%s' has incorrect type (expected %U, got %U)", name,
           want.ptr(), kv::type_name(value).ptr());
}
} // namespace

void require_exact(nb::handle value, PyTypeObject *expected, const char *name) {
    if (Py_TYPE(value.ptr()) != expected)
        wrong_type(value, expected, name);
}

void require_exact_or_none(nb::handle value, PyTypeObject *expected, const char *name) {
    if (value.ptr() != Py_None && Py_TYPE(value.ptr()) != expected)
        wrong_type(value, expected, name);
}

} // namespace kv
