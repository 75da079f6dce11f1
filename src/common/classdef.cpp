#include "classdef.h"

#include <deque>

namespace kv {

namespace {

// Method tables must outlive the descriptors that point into them.
std::deque<PyMethodDef> &method_defs() {
    static std::deque<PyMethodDef> defs;
    return defs;
}

PyMethodDef *prepare(const Def &d, const std::string &owner) {
    Params &p = d.params;
    if (p.qualname.empty()) {
        p.is_method = d.kind == Kind::method;  // only methods count a `self` in messages
        p.qualname = owner.empty() ? std::string(p.name) : owner + "." + p.name;
        std::string sig = std::string(p.name) + "(";
        if (d.kind == Kind::method)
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
        if (d.kind == Kind::method) {
            attr = check(PyDescr_NewMethod((PyTypeObject *)cls.ptr(), md));
        } else {
            nb::object fn = check(PyCFunction_NewEx(md, nullptr, modname.ptr()));
            attr = check(PyStaticMethod_New(fn.ptr()));
        }
        if (PyObject_SetAttrString(cls.ptr(), md->ml_name, attr.ptr()))
            throw_error();
    }
    bind(module, name, cls);
    return cls;
}

void add_functions(nb::handle module, std::initializer_list<Def> defs) {
    nb::object modname = getattr(module, KV_ID(__name__));
    for (const Def &d : defs) {
        PyMethodDef *md = prepare(d, "");
        nb::object fn = check(PyCFunction_NewEx(md, module.ptr(), modname.ptr()));
        bind(module, md->ml_name, fn);
    }
}

} // namespace kv
