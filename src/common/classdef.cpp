#include "classdef.h"

#include <deque>

#include <structmember.h>

namespace kv {

namespace {

// Method tables must outlive the descriptors that point into them.
std::deque<PyMethodDef> &method_defs() {
    static std::deque<PyMethodDef> defs;
    return defs;
}

// A method descriptor marked abstract: binds and calls like the method it
// wraps, and answers `__isabstractmethod__` with True.
struct AbstractMethod {
    PyObject_HEAD
    PyObject *method;
};

PyObject *abstract_get(PyObject *self, PyObject *obj, PyObject *type) {
    PyObject *m = reinterpret_cast<AbstractMethod *>(self)->method;
    if (!obj)
        return Py_NewRef(self);
    return Py_TYPE(m)->tp_descr_get(m, obj, type);
}

PyObject *abstract_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    return PyObject_Call(reinterpret_cast<AbstractMethod *>(self)->method, args, kwargs);
}

PyObject *abstract_getattr(PyObject *self, PyObject *name) {
    if (PyUnicode_CompareWithASCIIString(name, "__isabstractmethod__") == 0)
        Py_RETURN_TRUE;
    if (PyUnicode_CompareWithASCIIString(name, "__wrapped__") == 0 ||
        PyUnicode_CompareWithASCIIString(name, "__class__") == 0)
        return PyObject_GenericGetAttr(self, name);
    // Everything else (__doc__, __name__, __text_signature__, ...) is the method's.
    return PyObject_GetAttr(reinterpret_cast<AbstractMethod *>(self)->method, name);
}

int abstract_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<AbstractMethod *>(self)->method);
    return 0;
}

void abstract_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    Py_CLEAR(reinterpret_cast<AbstractMethod *>(self)->method);
    PyTypeObject *tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyMemberDef abstract_members[] = {
    {"__wrapped__", Py_T_OBJECT_EX, offsetof(AbstractMethod, method), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

nb::object mark_abstract(nb::handle method) {
    static PyTypeObject *type = nullptr;
    if (!type) {
        static PyType_Slot slots[] = {
            {Py_tp_descr_get, reinterpret_cast<void *>(abstract_get)},
            {Py_tp_call, reinterpret_cast<void *>(abstract_call)},
            {Py_tp_getattro, reinterpret_cast<void *>(abstract_getattr)},
            {Py_tp_traverse, reinterpret_cast<void *>(abstract_traverse)},
            {Py_tp_dealloc, reinterpret_cast<void *>(abstract_dealloc)},
            {Py_tp_members, abstract_members},
            {0, nullptr}};
        static PyType_Spec spec = {"kavio_inference.abstractmethod", sizeof(AbstractMethod), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
        type = reinterpret_cast<PyTypeObject *>(check(PyType_FromSpec(&spec)).release().ptr());
    }
    AbstractMethod *wrapper = PyObject_GC_New(AbstractMethod, type);
    if (!wrapper)
        throw_error();
    wrapper->method = Py_NewRef(method.ptr());
    PyObject_GC_Track(wrapper);
    return nb::steal(reinterpret_cast<PyObject *>(wrapper));
}

PyMethodDef *prepare(const Def &d, const std::string &owner) {
    Params &p = d.params;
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
        if (d.kind == Kind::method) {
            attr = check(PyDescr_NewMethod((PyTypeObject *)cls.ptr(), md));
        } else if (d.kind == Kind::abstract_method) {
            attr = mark_abstract(check(PyDescr_NewMethod((PyTypeObject *)cls.ptr(), md)));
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
