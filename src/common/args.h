// Argument handling for the callables the modules expose: keyword/positional
// parsing with Python's own messages, text signatures for `inspect`, and the
// strict built-in type checks.
#pragma once

#include "pyutil.h"

#include <array>
#include <string>

namespace kv {

constexpr size_t max_params = 8;

// The parameter list of one exposed callable. Each entry is a name, optionally
// followed by its default as it would be written in Python ("explore=False");
// entries without a default are required and come first.
struct Params {
    const char *name;
    std::array<const char *, max_params> entries{};
    bool is_method = true;  // set at registration, from the callable's kind
    bool overflow = false;  // more entries than max_params: registration refuses it

    // Filled once when the callable is registered.
    size_t count = 0;
    size_t required = 0;
    std::array<PyObject *, max_params> keys{};
    std::string qualname;
    std::string doc;  // "name($self, a, b=None)\n--\n\n" + documentation

    Params(const char *name_, std::initializer_list<const char *> entries_);
};

// Parsed arguments: borrowed references, null where the caller gave nothing.
class Args {
public:
    PyObject *v[max_params] = {};

    bool given(size_t i) const { return v[i] != nullptr; }
    // The argument, or None when it was not given.
    nb::handle operator[](size_t i) const { return v[i] ? v[i] : Py_None; }
    nb::object get(size_t i) const { return nb::borrow(operator[](i)); }
    // The argument's truth value, `fallback` when it was not given.
    bool flag(size_t i, bool fallback) const { return v[i] ? truthy(v[i]) : fallback; }
};

void parse(const Params &p, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
           Args &out);

using Impl = nb::object (*)(nb::handle self, const Args &args);

// The METH_FASTCALL | METH_KEYWORDS entry point for `F` with parameters `P`.
template <Params &P, Impl F>
PyObject *fastcall(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                   PyObject *kwnames) noexcept {
    try {
        Args a;
        parse(P, args, nargs, kwnames, a);
        return F(nb::handle(self), a).release().ptr();
    } catch (...) {
        set_error_from_current();
        return nullptr;
    }
}

// Refuses anything whose type is not exactly `expected` (subclasses included):
// TypeError "Argument '{name}' has incorrect type (expected {x}, got {y})".
void require_exact(nb::handle value, PyTypeObject *expected, const char *name);
// As require_exact, with None also accepted.
void require_exact_or_none(nb::handle value, PyTypeObject *expected, const char *name);

} // namespace kv
