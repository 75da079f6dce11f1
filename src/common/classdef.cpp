#include "classdef.h"
#include "ops.h"

#include <deque>
#include <string>
#include <string_view>

namespace kv {

namespace {

// Method tables must outlive the descriptors that point into them.
std::deque<PyMethodDef> &method_defs() {
    static std::deque<PyMethodDef> defs;
    return defs;
}

// Asynchronous (and abstract) operations are exposed as Python functions that
// call the compiled one, since only a real function is taken for a coroutine
// function everywhere (`inspect`, `asyncio`, `unittest.mock.create_autospec`
// of a class). The function has the operation's own parameter list, so Python
// itself checks the arguments; it is marked with `inspect.markcoroutinefunction`.
// Our own calls skip the forwarding (kv::call_method finds the implementation
// under KV_OPERATION_KEY in the function's globals).
//
//     def execute(self, obs, sim_action_mask=None):
//         return __kavio_operation__(self, obs, sim_action_mask)
nb::object python_operation(const Def &d, nb::handle impl, nb::handle modname, bool method) {
    const Params &p = d.params;
    std::string params = method ? "self" : "";
    std::string args = params;
    for (size_t i = 0; i < p.count; ++i) {
        std::string_view entry = p.entries[i];
        if (!params.empty()) {
            params.append(", ");
            args.append(", ");
        }
        params.append(entry);
        args.append(entry.substr(0, entry.find('=')));
    }
    std::string source = "def ";
    source.append(p.name).append("(").append(params).append("):\n    return " KV_OPERATION_KEY "(");
    source.append(args).append(")\n");
    nb::str file = nb::str("<{}>").format(modname);
    nb::object code = check(Py_CompileString(source.c_str(), file.c_str(), Py_file_input));
    nb::object globals = check(PyDict_New());
    if (PyDict_SetItemString(globals.ptr(), "__name__", modname.ptr()) ||
        PyDict_SetItemString(globals.ptr(), "__builtins__", PyEval_GetBuiltins()) ||
        PyDict_SetItemString(globals.ptr(), KV_OPERATION_KEY, impl.ptr()))
        throw_error();
    check(PyEval_EvalCode(code.ptr(), globals.ptr(), globals.ptr()));
    nb::object fn = nb::borrow(PyDict_GetItemString(globals.ptr(), p.name));
    nb::object qualname = check(PyUnicode_FromString(p.qualname.c_str()));
    setattr(fn, KV_ID(__qualname__), qualname);
    nb::object doc = d.doc ? check(PyUnicode_FromString(d.doc)) : nb::none();
    setattr(fn, KV_ID(__doc__), doc);
    if (d.is_async)
        call(import_from("inspect", "markcoroutinefunction"), fn);
    if (d.kind == Kind::abstract_method)
        setattr(fn, KV_ID(__isabstractmethod__), Py_True);
    return fn;
}

PyMethodDef *prepare(const Def &d, const std::string &owner) {
    Params &p = d.params;
    if (p.overflow)
        raisef(PyExc_SystemError, "%s takes more than %zu parameters", p.name, max_params);
    if (p.qualname.empty()) {
        p.is_method = d.kind == Kind::method || d.kind == Kind::abstract_method;  // only methods count a `self` in messages
        p.qualname = owner.empty() ? std::string(p.name) : owner + "." + p.name;
        std::string sig = std::string(p.name) + "(";
        if (d.kind == Kind::method || d.kind == Kind::abstract_method)
            sig += "$self";
        else if (d.kind == Kind::function)
            sig += "$module";
        for (size_t i = 0; i < p.count; ++i) {
            std::string entry = p.entries[i];
            std::string key = entry.substr(0, entry.find('='));
            p.keys[i] = intern_or_die(key.c_str());
            if (i > 0 || d.kind != Kind::static_method)
                sig += ", ";
            sig += entry;
        }
        sig += ")\n--\n\n";
        p.doc = sig + (d.doc ? d.doc : "");
    }
    method_defs().push_back(PyMethodDef{p.name, reinterpret_cast<PyCFunction>(
                                                    reinterpret_cast<void (*)()>(d.fn)),
                                        METH_FASTCALL | METH_KEYWORDS, p.doc.c_str()});
    return &method_defs().back();
}

} // namespace

nb::object make_class(nb::handle module, const char *name, nb::handle bases,
                      const char *doc, std::initializer_list<Def> defs) {
    nb::object modname = getattr(module, KV_ID(__name__));
    nb::object ns = check(PyDict_New());
    nb::object qual = check(PyUnicode_FromString(name));
    if (PyDict_SetItem(ns.ptr(), KV_ID(__module__), modname.ptr()) ||
        PyDict_SetItem(ns.ptr(), KV_ID(__qualname__), qual.ptr()))
        throw_error();
    if (doc) {
        nb::object d = check(PyUnicode_FromString(doc));
        if (PyDict_SetItem(ns.ptr(), KV_ID(__doc__), d.ptr()))
            throw_error();
    }
    nb::object cls = call(nb::handle((PyObject *)&PyType_Type), qual, bases, ns);
    for (const Def &d : defs) {
        PyMethodDef *md = prepare(d, name);
        nb::object attr;
        bool is_abstract = d.kind == Kind::abstract_method;
        if (d.kind == Kind::method || is_abstract) {
            attr = check(PyDescr_NewMethod((PyTypeObject *)cls.ptr(), md));
            if (d.is_async || is_abstract)
                attr = python_operation(d, attr, modname, true);
        } else {
            nb::object fn = check(PyCFunction_NewEx(md, nullptr, modname.ptr()));
            if (d.is_async)
                fn = python_operation(d, fn, modname, false);
            attr = check(PyStaticMethod_New(fn.ptr()));
        }
        if (PyObject_SetAttrString(cls.ptr(), md->ml_name, attr.ptr()))
            throw_error();
        if (d.op) {
            d.op->name = intern_or_die(md->ml_name);
            d.op->original = attr.release().ptr();  // kept: see Operation::original
        }
    }
    bind(module, name, cls);
    return cls;
}

void add_functions(nb::handle module, std::initializer_list<Def> defs) {
    nb::object modname = getattr(module, KV_ID(__name__));
    for (const Def &d : defs) {
        PyMethodDef *md = prepare(d, "");
        nb::object fn = check(PyCFunction_NewEx(md, module.ptr(), modname.ptr()));
        if (d.is_async)
            fn = python_operation(d, fn, modname, false);
        bind(module, md->ml_name, fn);
    }
}

PyObject *super_lookup(PyObject *cls, PyObject *self, PyObject *name) noexcept {
    PyObject *mro = Py_TYPE(self)->tp_mro;
    Py_ssize_t n = mro ? PyTuple_GET_SIZE(mro) : 0;
    Py_ssize_t i = 0;
    while (i < n && PyTuple_GET_ITEM(mro, i) != cls)
        ++i;
    for (++i; i < n; ++i) {
        // The class dicts stay alive with the MRO that holds their classes.
        PyObject *dict = PyType_GetDict(reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i)));
        PyObject *found = PyDict_GetItemWithError(dict, name);
        Py_DECREF(dict);
        if (found)
            return found;
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return nullptr;
        }
    }
    return nullptr;
}

PyObject *vectorcall_super(PyObject *cls, PyObject *name, PyObject *const *args, size_t nargs) {
    if (PyObject *found = super_lookup(cls, args[0], name); found && PyFunction_Check(found)) {
        Py_INCREF(found);  // the call may change the class it was found in
        PyObject *target = operation_target(found);
        PyObject *result = target ? PyObject_Vectorcall(target, args, nargs, nullptr) : nullptr;
        Py_DECREF(found);
        return result;
    }
    PyObject *pair[] = {cls, args[0]};
    PyObject *sup = PyObject_Vectorcall(reinterpret_cast<PyObject *>(&PySuper_Type), pair, 2, nullptr);
    if (!sup)
        return nullptr;
    PyObject *bound = PyObject_GetAttr(sup, name);
    Py_DECREF(sup);
    if (!bound)
        return nullptr;
    PyObject *result = PyObject_Vectorcall(bound, args + 1, nargs - 1, nullptr);
    Py_DECREF(bound);
    return result;
}

bool resolves_to(nb::handle self, PyObject *name, PyObject *function) noexcept {
    PyObject *found = nullptr;
    int unbound = get_method(self.ptr(), name, &found);
    if (!found) {
        PyErr_Clear();  // the ordinary call then raises it again
        return false;
    }
    bool same = unbound && found == function;
    Py_DECREF(found);
    return same;
}

} // namespace kv
