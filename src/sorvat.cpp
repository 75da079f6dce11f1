// kavio_inference.sorvat: ONNXInferenceEngine, one locked ONNX Runtime session
// on one model file, run on a single observation at a time.
#include "kv.h"
#include "models.h"
#include "npy.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using kv::Args;

PyObject *module = nullptr;  // this module; lives for the whole process

nb::object mod_attr(PyObject *name) { return kv::getattr(module, name); }

// ------------------------------------------------------------- per-model facts
//
// A session's inputs are fixed once it is loaded, so the facts a run needs
// (declared shapes, which input takes the observation and which the masks) are
// worked out on first use and remembered. They are keyed on the identity of
// the session object and of the name list (and its items), so an engine whose
// `session` or `input_names` is replaced works the facts out afresh. Each fact
// is filled lazily at the step that first needs it, so errors surface at the
// same step, with the same exception, as when nothing is remembered.

// A declared input shape, as the runtime reports it.
struct Shape {
    nb::object reported;  // e.g. [1, 4] or ['batch', 4]
    nb::object as_tuple;  // tuple(reported)
    bool fixed = false;   // every dimension a plain non-negative int
    std::vector<npy_intp> dims;
    npy_intp size = 1;
};

// The shape an input or output entry of the session (get_inputs()[k],
// get_outputs()[k]) declares.
Shape shape_of(nb::handle meta) {
    Shape s;
    s.reported = kv::getattr(meta, KV_ID(shape));
    s.as_tuple = kv::check(PySequence_Tuple(s.reported.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(s.as_tuple.ptr());
    s.fixed = true;
    for (Py_ssize_t i = 0; i < n && s.fixed; ++i) {
        PyObject *d = PyTuple_GET_ITEM(s.as_tuple.ptr(), i);
        int overflow = 0;
        long long v = PyLong_CheckExact(d) ? PyLong_AsLongLongAndOverflow(d, &overflow) : -1;
        if (v == -1 && PyErr_Occurred())
            kv::throw_error();
        if (v < 0 || overflow != 0) {
            s.fixed = false;
            break;
        }
        s.dims.push_back(static_cast<npy_intp>(v));
        s.size *= static_cast<npy_intp>(v);
    }
    if (!s.fixed)
        s.dims.clear();
    return s;
}

Shape declared_shape(nb::handle session, Py_ssize_t k) {
    nb::object metas = kv::call_method(session, KV_ID(get_inputs));
    return shape_of(kv::check(PySequence_GetItem(metas.ptr(), k)));
}

bool lower_contains(nb::handle name, PyObject *needle) {
    nb::object lower = kv::call_method(name, KV_ID(lower));
    int r = PySequence_Contains(lower.ptr(), needle);
    if (r < 0)
        kv::throw_error();
    return r == 1;
}

// Facts that depend on the input names as well as on the session.
struct NameFacts {
    nb::object names;                  // the list they were worked out for
    std::vector<nb::object> snapshot;  // its items then (empty: not kept)
    bool keep = false;                 // worth remembering (an exact list)

    bool have_obs = false;
    nb::object obs_name;

    bool have_mask = false;
    bool mask_present = false;
    nb::object mask_name;
    Shape mask_shape;

    bool have_defaults = false;
    std::vector<std::pair<nb::object, Shape>> defaults;

    bool matches(nb::handle current) const {
        if (!keep || current.ptr() != names.ptr())
            return false;
        Py_ssize_t n = PyList_GET_SIZE(current.ptr());
        if (static_cast<size_t>(n) != snapshot.size())
            return false;
        for (Py_ssize_t i = 0; i < n; ++i)
            if (PyList_GET_ITEM(current.ptr(), i) != snapshot[static_cast<size_t>(i)].ptr())
                return false;
        return true;
    }
};

struct Bound;

struct Facts {
    nb::object session;  // held, so its identity cannot be reused meanwhile
    bool have_obs_shape = false;
    Shape obs_shape;
    std::shared_ptr<NameFacts> names;

    // Set by _load_model for the session it opened: what a bound run relies on.
    bool opened_here = false;
    PyTypeObject *session_type = nullptr;
    nb::object original_run;  // the session class's `run` then
    nb::object lock;          // the engine's `model_lock` then
    bool bound_tried = false;
    std::shared_ptr<Bound> bound;  // null: runs go through session.run
};

// Facts per engine, dropped when the engine is collected.
struct Entry {
    nb::object weakref;
    std::shared_ptr<Facts> facts;
};
std::unordered_map<PyObject *, Entry> &facts_table() {
    // Never destroyed: its references must not be released after the host has shut down.
    static auto *table = new std::unordered_map<PyObject *, Entry>();
    return *table;
}
PyObject *forget_callback = nullptr;

PyObject *forget_engine(PyObject *, PyObject *weakref) {
    auto &table = facts_table();
    for (auto it = table.begin(); it != table.end(); ++it) {
        if (it->second.weakref.ptr() == weakref) {
            Entry gone = std::move(it->second);
            table.erase(it);
            break;
        }
    }
    Py_RETURN_NONE;
}
PyMethodDef forget_def{"_forget_engine", forget_engine, METH_O, nullptr};

std::shared_ptr<Facts> facts_for(nb::handle self, nb::handle session) {
    auto &table = facts_table();
    auto it = table.find(self.ptr());
    if (it != table.end() && it->second.facts->session.ptr() == session.ptr())
        return it->second.facts;
    auto facts = std::make_shared<Facts>();
    facts->session = nb::borrow(session);
    if (it != table.end()) {
        it->second.facts = facts;
    } else if (PyObject *wr = PyWeakref_NewRef(self.ptr(), forget_callback)) {
        table.emplace(self.ptr(), Entry{nb::steal(wr), facts});
    } else {
        PyErr_Clear();  // not weakly referenceable: work the facts out per run
    }
    return facts;
}

std::shared_ptr<NameFacts> name_facts(Facts &facts, nb::handle names) {
    if (!facts.names || !facts.names->matches(names)) {
        auto nf = std::make_shared<NameFacts>();
        nf->names = nb::borrow(names);
        if (PyList_CheckExact(names.ptr())) {
            nf->keep = true;
            Py_ssize_t n = PyList_GET_SIZE(names.ptr());
            for (Py_ssize_t i = 0; i < n; ++i)
                nf->snapshot.push_back(nb::borrow(PyList_GET_ITEM(names.ptr(), i)));
        }
        facts.names = std::move(nf);
    }
    return facts.names;
}

// ------------------------------------------------------------------- arrays

// Plain arrays of real numbers are converted through the C API; anything else
// (array subclasses, other dtypes, array look-alikes) goes through its own
// `ndim`, `reshape` and `astype`, as the host would call them.
bool plain_real_array(nb::handle o) {
    if (!PyArray_CheckExact(o.ptr()))
        return false;
    int t = PyArray_TYPE(kv::as_array(o));
    return PyTypeNum_ISBOOL(t) || PyTypeNum_ISINTEGER(t) || PyTypeNum_ISFLOAT(t);
}

bool ndim_is_one(nb::handle o) {
    nb::object ndim = kv::getattr(o, KV_ID(ndim));
    nb::object one = kv::check(PyLong_FromLong(1));
    int r = PyObject_RichCompareBool(ndim.ptr(), one.ptr(), Py_EQ);
    if (r < 0)
        kv::throw_error();
    return r == 1;
}

// A new C-ordered array of `typenum` with the given dimensions, holding the
// elements of `src` in C order (the reshape and astype of the host, one copy).
nb::object converted(PyArrayObject *src, int nd, const npy_intp *dims, int typenum,
                     bool any_shape) {
    nb::object out = kv::check(PyArray_SimpleNew(nd, const_cast<npy_intp *>(dims), typenum));
    PyArrayObject *o = kv::as_array(out);
    if (PyArray_TYPE(src) == typenum && PyArray_ISNOTSWAPPED(src) &&
        PyArray_IS_C_CONTIGUOUS(src) && PyArray_SIZE(src) == PyArray_SIZE(o)) {
        // Same element type and C order: the elements already lie as the copy needs.
        std::memcpy(PyArray_DATA(o), PyArray_DATA(src), static_cast<size_t>(PyArray_NBYTES(o)));
        return out;
    }
    int r = any_shape ? PyArray_CopyAnyInto(kv::as_array(out), src)
                      : PyArray_CopyInto(kv::as_array(out), src);
    if (r < 0)
        kv::throw_error();
    return out;
}

bool has_shape(nb::handle arr, const Shape &want) {
    if (want.fixed && PyArray_CheckExact(arr.ptr())) {
        PyArrayObject *a = kv::as_array(arr);
        return static_cast<size_t>(PyArray_NDIM(a)) == want.dims.size() &&
               std::equal(want.dims.begin(), want.dims.end(), PyArray_DIMS(a));
    }
    nb::object shape = kv::getattr(arr, KV_ID(shape));
    int r = PyObject_RichCompareBool(shape.ptr(), want.as_tuple.ptr(), Py_EQ);
    if (r < 0)
        kv::throw_error();
    return r == 1;
}

// Steps 2-3 of a run: a row of one batch entry, as a new float32 array.
nb::object observation_row(nb::handle obs) {
    if (plain_real_array(obs)) {
        PyArrayObject *a = kv::as_array(obs);
        if (PyArray_NDIM(a) == 1) {
            npy_intp dims[2] = {1, PyArray_DIM(a, 0)};
            return converted(a, 2, dims, NPY_FLOAT32, false);
        }
        return converted(a, PyArray_NDIM(a), PyArray_DIMS(a), NPY_FLOAT32, false);
    }
    nb::object o = nb::borrow(obs);
    if (ndim_is_one(o)) {
        nb::object one = kv::check(PyLong_FromLong(1));
        nb::object minus_one = kv::check(PyLong_FromLong(-1));
        o = kv::call_method(o, KV_ID(reshape), one, minus_one);
    }
    return kv::call_method(o, KV_ID(astype), kv::getattr(mod_attr(KV_ID(np)), KV_ID(float32)));
}

// Step 7.3-7.4: the given mask in the declared shape, as a new float64 array.
nb::object mask_array(nb::handle mask, const Shape &shape) {
    if (plain_real_array(mask)) {
        PyArrayObject *a = kv::as_array(mask);
        if (PyArray_NDIM(a) != 1)
            return converted(a, PyArray_NDIM(a), PyArray_DIMS(a), NPY_FLOAT64, false);
        if (shape.fixed && PyArray_SIZE(a) == shape.size)
            return converted(a, static_cast<int>(shape.dims.size()), shape.dims.data(),
                             NPY_FLOAT64, true);
        // A reshape that cannot succeed: let the array library say why.
    }
    nb::object m = nb::borrow(mask);
    if (ndim_is_one(m))
        m = kv::call_method(m, KV_ID(reshape), shape.reported);
    return kv::call_method(m, KV_ID(astype), kv::getattr(mod_attr(KV_ID(np)), KV_ID(float64)));
}

nb::object ones(const Shape &shape) {
    if (shape.fixed) {
        nb::object out = kv::check(PyArray_SimpleNew(static_cast<int>(shape.dims.size()),
                                                     const_cast<npy_intp *>(shape.dims.data()),
                                                     NPY_FLOAT64));
        auto *p = static_cast<double *>(PyArray_DATA(kv::as_array(out)));
        std::fill_n(p, PyArray_SIZE(kv::as_array(out)), 1.0);
        return out;
    }
    nb::object np = mod_attr(KV_ID(np));
    return kv::call_kw(kv::getattr(np, KV_ID(ones)),
                       {shape.reported, kv::getattr(np, KV_ID(float64))}, KV_KWNAMES("dtype"));
}

// ------------------------------------------------------------- bound runs
//
// ONNX Runtime's `session.run` converts its feed and fetches on every call; an
// I/O binding on buffers prepared once saves most of that. A run takes the
// bound way only where nobody can tell: the session is the one this engine
// opened, of the class it had then, with that class's own `run` (neither the
// instance nor the class has replaced it), on the CPU alone; the model takes
// exactly an observation (float32) and at most one mask (float64), and every
// input and output has a fixed shape; the engine's lock and name lists are
// the ones it had; the given arrays are plain NumPy arrays whose shapes need
// no error message. Everything else runs through `session.run` as before.
// The observation (and mask) are copied into the bound inputs, which is the
// one conversion copy a run makes; each output is handed back as a fresh
// array, so no result aliases a later run.

void feed_item(nb::handle feed, nb::handle name, nb::handle value) {
    if (PyDict_SetItem(feed.ptr(), name.ptr(), value.ptr()))
        kv::throw_error();
}

// Steps 10-11: the i-th output name mapped to the i-th array the run returned.
nb::object outputs_by_name(nb::handle output_names, nb::handle outputs) {
    nb::object result = kv::check(PyDict_New());
    nb::object names = kv::check(PySequence_Fast(output_names.ptr(), "output names"));
    nb::object values = kv::check(PySequence_Fast(outputs.ptr(), "model outputs"));
    Py_ssize_t n = std::min(PySequence_Fast_GET_SIZE(names.ptr()),
                            PySequence_Fast_GET_SIZE(values.ptr()));
    for (Py_ssize_t i = 0; i < n; ++i)
        feed_item(result, PySequence_Fast_GET_ITEM(names.ptr(), i),
                  PySequence_Fast_GET_ITEM(values.ptr(), i));
    return result;
}

struct Bound {
    std::shared_ptr<NameFacts> names;  // the input names it was bound for
    nb::object binding;   // the session's IOBinding
    nb::object run;       // runs the session on the binding: run(binding_arg, None)
    nb::object binding_arg;
    nb::object obs_name, obs_buf;
    std::vector<npy_intp> obs_dims;  // obs_buf's, as declared
    nb::object mask_name, mask_buf;  // invalid: the model takes no mask
    nb::object output_names;         // the engine's list when bound
    std::vector<nb::object> output_items;
    std::vector<nb::object> out_bufs;
    std::vector<nb::object> values;  // the OrtValues over the buffers
};

int element_type(nb::handle meta) {
    nb::object type = kv::getattr(meta, KV_ID(type));
    struct {
        const char *name;
        int typenum;
    } const known[] = {{"tensor(float)", NPY_FLOAT32}, {"tensor(double)", NPY_FLOAT64},
                       {"tensor(int64)", NPY_INT64},   {"tensor(int32)", NPY_INT32},
                       {"tensor(bool)", NPY_BOOL},     {"tensor(float16)", NPY_FLOAT16}};
    if (PyUnicode_Check(type.ptr()))
        for (const auto &k : known)
            if (PyUnicode_CompareWithASCIIString(type.ptr(), k.name) == 0)
                return k.typenum;
    return -1;
}

nb::object new_buffer(const Shape &shape, int typenum) {
    return kv::check(PyArray_ZEROS(static_cast<int>(shape.dims.size()),
                                   const_cast<npy_intp *>(shape.dims.data()), typenum, 0));
}

// The binding for the engine's session, or null where runs must go through
// `session.run` (decided once per session; any surprise means no binding).
std::shared_ptr<Bound> prepare_binding(nb::handle self, nb::handle session, NameFacts &nf) try {
    nb::object providers = kv::call_method(session, KV_ID(get_providers));
    if (PySequence_Size(providers.ptr()) != 1)
        return nullptr;
    nb::object first = kv::check(PySequence_GetItem(providers.ptr(), 0));
    if (!PyUnicode_Check(first.ptr()) ||
        PyUnicode_CompareWithASCIIString(first.ptr(), "CPUExecutionProvider") != 0)
        return nullptr;

    auto b = std::make_shared<Bound>();
    nb::object inputs = kv::check(PySequence_List(kv::call_method(session, KV_ID(get_inputs)).ptr()));
    Py_ssize_t n_in = PyList_GET_SIZE(inputs.ptr());
    for (Py_ssize_t i = 0; i < n_in; ++i) {
        nb::handle meta = PyList_GET_ITEM(inputs.ptr(), i);
        nb::object name = kv::getattr(meta, KV_ID(name));
        Shape shape = shape_of(meta);
        if (!shape.fixed)
            return nullptr;
        if (i == 0 && name.equal(nf.obs_name) && element_type(meta) == NPY_FLOAT32) {
            b->obs_name = name;
            b->obs_buf = new_buffer(shape, NPY_FLOAT32);
            b->obs_dims = shape.dims;
        } else if (lower_contains(name, KV_ID(action_mask)) && !b->mask_name.is_valid() &&
                   element_type(meta) == NPY_FLOAT64) {
            b->mask_name = name;
            b->mask_buf = new_buffer(shape, NPY_FLOAT64);
        } else {
            return nullptr;  // an input the run would not feed as these are fed
        }
    }
    if (!b->obs_name.is_valid())
        return nullptr;

    b->output_names = kv::getattr(self, KV_ID(output_names));
    if (!PyList_CheckExact(b->output_names.ptr()))
        return nullptr;
    nb::object outputs = kv::check(PySequence_List(kv::call_method(session, KV_ID(get_outputs)).ptr()));
    Py_ssize_t n_out = PyList_GET_SIZE(outputs.ptr());
    if (n_out != PyList_GET_SIZE(b->output_names.ptr()))
        return nullptr;
    for (Py_ssize_t i = 0; i < n_out; ++i) {
        nb::handle meta = PyList_GET_ITEM(outputs.ptr(), i);
        nb::object name = kv::getattr(meta, KV_ID(name));
        if (!name.equal(nb::handle(PyList_GET_ITEM(b->output_names.ptr(), i))))
            return nullptr;
        Shape shape = shape_of(meta);
        int typenum = element_type(meta);
        if (!shape.fixed || typenum < 0)
            return nullptr;
        b->output_items.push_back(nb::borrow(PyList_GET_ITEM(b->output_names.ptr(), i)));
        b->out_bufs.push_back(new_buffer(shape, typenum));
    }

    nb::object ortvalue = kv::getattr(mod_attr(KV_ID(ort)), KV_ID(OrtValue));
    auto value_of = [&](nb::handle buf) {
        b->values.push_back(kv::call_method(ortvalue, KV_ID(ortvalue_from_numpy), buf));
        return b->values.back();
    };
    b->binding = kv::call_method(session, KV_ID(io_binding));
    kv::call_method(b->binding, KV_ID(bind_ortvalue_input), b->obs_name, value_of(b->obs_buf));
    if (b->mask_name.is_valid())
        kv::call_method(b->binding, KV_ID(bind_ortvalue_input), b->mask_name,
                        value_of(b->mask_buf));
    for (size_t i = 0; i < b->out_bufs.size(); ++i)
        kv::call_method(b->binding, KV_ID(bind_ortvalue_output), b->output_items[i],
                        value_of(b->out_bufs[i]));
    // What `session.run_with_iobinding(binding)` comes down to on a CPU
    // session that captures no graphs: the runtime's own call on the binding,
    // without the wrapper's per-run checks. Where this runtime version is
    // built otherwise, the public wrapper is called.
    b->run = kv::getattr(session, KV_ID(run_with_iobinding));
    b->binding_arg = b->binding;
    PyObject *raw_session = nullptr, *raw_binding = nullptr;
    if (_PyObject_LookupAttr(session.ptr(), KV_ID(_sess), &raw_session) > 0 &&
        _PyObject_LookupAttr(b->binding.ptr(), KV_ID(_iobinding), &raw_binding) > 0) {
        nb::object sess = nb::steal(raw_session), iob = nb::steal(raw_binding);
        raw_session = raw_binding = nullptr;
        PyObject *capture = nullptr;
        bool capturing = true;
        if (_PyObject_LookupAttr(sess.ptr(), KV_ID(is_webgpu_graph_capture_enabled), &capture) > 0) {
            nb::object enabled = kv::call(nb::steal(capture));
            capturing = kv::truthy(enabled);
        } else {
            capturing = false;
        }
        if (!capturing) {
            b->run = kv::getattr(sess, KV_ID(run_with_iobinding));
            b->binding_arg = iob;
        }
    }
    Py_XDECREF(raw_session);
    Py_XDECREF(raw_binding);
    PyErr_Clear();
    return b;
} catch (nb::python_error &e) {
    if (!kv::is_ordinary(e))
        throw;
    return nullptr;  // this runtime version binds differently: run as before
}

// True while nothing observable sets this engine's runs apart from the
// session's own `run` (see above); cheap enough for every run.
bool may_bind(nb::handle self, nb::handle session, nb::handle lock, const Facts &facts) {
    if (!facts.opened_here || Py_TYPE(session.ptr()) != facts.session_type ||
        lock.ptr() != facts.lock.ptr())
        return false;
    PyObject *run = nullptr;
    int unbound = _PyObject_GetMethod(session.ptr(), KV_ID(run), &run);
    if (!run) {
        PyErr_Clear();
        return false;
    }
    bool same = unbound && run == facts.original_run.ptr();
    Py_DECREF(run);
    if (!same)
        return false;
    const Bound &b = *facts.bound;
    PyObject *names = PyObject_GetAttr(self.ptr(), KV_ID(output_names));
    if (!names) {
        PyErr_Clear();
        return false;
    }
    bool unchanged = names == b.output_names.ptr() &&
                     static_cast<size_t>(PyList_GET_SIZE(names)) == b.output_items.size();
    for (size_t i = 0; unchanged && i < b.output_items.size(); ++i)
        unchanged = PyList_GET_ITEM(names, static_cast<Py_ssize_t>(i)) == b.output_items[i].ptr();
    Py_DECREF(names);
    return unchanged;
}

// A plain array's shape as a run sees it (a 1-D array as one row).
bool row_shape_is(PyArrayObject *a, const std::vector<npy_intp> &dims) {
    if (PyArray_NDIM(a) == 1)
        return dims.size() == 2 && dims[0] == 1 && dims[1] == PyArray_DIM(a, 0);
    return static_cast<size_t>(PyArray_NDIM(a)) == dims.size() &&
           std::equal(dims.begin(), dims.end(), PyArray_DIMS(a));
}

void copy_into(nb::handle buffer, PyArrayObject *src) {
    PyArrayObject *dst = kv::as_array(buffer);
    if (PyArray_TYPE(src) == PyArray_TYPE(dst) && PyArray_ISNOTSWAPPED(src) &&
        PyArray_IS_C_CONTIGUOUS(src) && PyArray_SIZE(src) == PyArray_SIZE(dst)) {
        std::memcpy(PyArray_DATA(dst), PyArray_DATA(src), static_cast<size_t>(PyArray_NBYTES(dst)));
        return;
    }
    // Same element count: the C-order copy a reshape and astype would make.
    if (PyArray_CopyAnyInto(dst, src) < 0)
        kv::throw_error();
}

// The outputs by name as fresh arrays, or an invalid object where the arrays
// given need the general path (which then raises what it raises).
nb::object bound_run(nb::handle session, Bound &b, nb::handle observation,
                     nb::handle action_mask) {
    if (!plain_real_array(observation) || !row_shape_is(kv::as_array(observation), b.obs_dims))
        return {};
    bool has_mask_input = b.mask_name.is_valid();
    if (has_mask_input && !kv::is_none(action_mask)) {
        if (!plain_real_array(action_mask))
            return {};
        PyArrayObject *m = kv::as_array(action_mask);
        PyArrayObject *buf = kv::as_array(b.mask_buf);
        bool fits = PyArray_NDIM(m) == 1
                        ? PyArray_SIZE(m) == PyArray_SIZE(buf)
                        : PyArray_NDIM(m) == PyArray_NDIM(buf) &&
                              std::equal(PyArray_DIMS(m), PyArray_DIMS(m) + PyArray_NDIM(m),
                                         PyArray_DIMS(buf));
        if (!fits)
            return {};
        copy_into(b.mask_buf, m);
    } else if (has_mask_input) {
        PyArrayObject *buf = kv::as_array(b.mask_buf);
        std::fill_n(static_cast<double *>(PyArray_DATA(buf)), PyArray_SIZE(buf), 1.0);
    }
    copy_into(b.obs_buf, kv::as_array(observation));

    try {
        if (b.binding_arg.ptr() == b.binding.ptr())
            kv::call(b.run, b.binding);
        else
            kv::call(b.run, b.binding_arg, Py_None);
    } catch (nb::python_error &e) {
        if (!kv::is_ordinary(e))
            throw;
        // The same feed through `run`, so that the caller sees the runtime's
        // own answer to it (its exception, or its outputs).
        nb::object feed = kv::check(PyDict_New());
        feed_item(feed, b.obs_name, kv::check(PyArray_NewCopy(kv::as_array(b.obs_buf), NPY_CORDER)));
        if (has_mask_input)
            feed_item(feed, b.mask_name,
                      kv::check(PyArray_NewCopy(kv::as_array(b.mask_buf), NPY_CORDER)));
        return outputs_by_name(b.output_names,
                               kv::call_method(session, KV_ID(run), b.output_names, feed));
    }
    nb::object result = kv::check(PyDict_New());
    for (size_t i = 0; i < b.out_bufs.size(); ++i)
        feed_item(result, b.output_items[i],
                  kv::check(PyArray_NewCopy(kv::as_array(b.out_bufs[i]), NPY_CORDER)));
    return result;
}

// ---------------------------------------------------------------- the lock

// Holds `model_lock` for one run. Its `acquire` first tries without letting
// go of the interpreter lock and only then waits with it released, so a
// waiting thread never keeps the holder (whose run also releases it) from
// finishing.
class Held {
public:
    explicit Held(nb::handle lock) : lock_(nb::borrow(lock)) {
        kv::call_method(lock_, KV_ID(acquire));
        held_ = true;
    }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;

    void release() {
        held_ = false;
        kv::call_method(lock_, KV_ID(release));
    }

    ~Held() {
        if (!held_)
            return;
        PyObject *pending = PyErr_GetRaisedException();
        PyObject *r = PyObject_CallMethodNoArgs(lock_.ptr(), KV_ID(release));
        if (!r)
            PyErr_WriteUnraisable(lock_.ptr());
        Py_XDECREF(r);
        PyErr_SetRaisedException(pending);
    }

private:
    nb::object lock_;
    bool held_ = false;
};

// -------------------------------------------------------------- warnings

// A run compares the observation with the declared shape of the first input,
// and feeds masks in their declared shapes; a dimension that is symbolic or
// unset equals no size, so such a model refuses every run. Named once, at
// load, with the way out; never fails the load.
void warn_unfixed_inputs(nb::handle session, nb::handle model_path) {
    try {
        nb::object parts = kv::check(PyList_New(0));
        nb::object metas = kv::call_method(session, KV_ID(get_inputs));
        nb::object iter = kv::check(PyObject_GetIter(metas.ptr()));
        while (PyObject *raw = PyIter_Next(iter.ptr())) {
            nb::object meta = nb::steal(raw);
            nb::object shape = kv::getattr(meta, KV_ID(shape));
            nb::object dims = kv::check(PySequence_Tuple(shape.ptr()));
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(dims.ptr()); ++i) {
                PyObject *d = PyTuple_GET_ITEM(dims.ptr(), i);
                int overflow = 0;
                long long v = PyLong_CheckExact(d) ? PyLong_AsLongLongAndOverflow(d, &overflow) : -1;
                if (v == -1 && PyErr_Occurred())
                    kv::throw_error();
                if (v >= 0 && overflow == 0)
                    continue;
                nb::object part = kv::check(PyUnicode_FromFormat(
                    "%R in input %S %S", d, kv::getattr(meta, KV_ID(name)).ptr(), shape.ptr()));
                if (PyList_Append(parts.ptr(), part.ptr()))
                    kv::throw_error();
            }
        }
        if (PyErr_Occurred())
            kv::throw_error();
        if (PyList_GET_SIZE(parts.ptr()) == 0)
            return;
        nb::object joined = kv::check(PyUnicode_Join(nb::str(", ").ptr(), parts.ptr()));
        kv::logf(module, kv::Level::warning,
                 "ONNX model at %S has input dimensions that are not fixed: %U. A model runs "
                 "on a batch of exactly one, so every observation will be refused; fix each "
                 "such dimension to its size (a batch dimension to 1): kavio-prepare "
                 "AGENT.json SKILL --from EXPORT does it (see %s)",
                 model_path.ptr(), joined.ptr(), kv::model_guide);
    } catch (nb::python_error &e) {
        if (!kv::is_ordinary(e))
            throw;
    }
}

PyObject *warned_fallback = nullptr;  // engines told that the last output stands in

// The last output stands in for a missing "action_dist_inputs": say so once
// per engine, since an output of another meaning decodes into wrong actions.
void warn_fallback(nb::handle self, nb::handle last) {
    try {
        if (!kv::first_time(warned_fallback, self))
            return;
        kv::logf(module, kv::Level::warning,
                 "ONNX model at %S has no output named 'action_dist_inputs'; its last output "
                 "%R is decoded as the action-distribution inputs instead (outputs: %S; see %s)",
                 kv::getattr(self, KV_ID(model_path)).ptr(), last.ptr(),
                 kv::getattr(self, KV_ID(output_names)).ptr(), kv::model_guide);
    } catch (nb::python_error &e) {
        if (!kv::is_ordinary(e))
            throw;
    }
}

// ------------------------------------------------------------ construction

kv::Params P_init{"__init__", {"model_path", "providers=None"}};
nb::object construct(nb::handle self, const Args &a) {
    kv::require_exact(a[0], &PyUnicode_Type, "model_path");
    kv::require_exact_or_none(a[1], &PyList_Type, "providers");
    nb::object model_path = a.get(0);
    nb::object providers = a.get(1);
    if (kv::is_none(providers)) {
        providers = kv::check(PyList_New(1));
        PyList_SET_ITEM(providers.ptr(), 0, Py_NewRef(KV_ID(CPUExecutionProvider)));
    }

    if (!kv::path_exists(module, model_path))
        kv::raisef(PyExc_FileNotFoundError, "ONNX model not found at: %S", model_path.ptr());

    kv::setattr(self, KV_ID(model_path), model_path);
    kv::setattr(self, KV_ID(model_lock), kv::call_method(mod_attr(KV_ID(threading)), KV_ID(Lock)));
    kv::setattr(self, KV_ID(session), Py_None);
    kv::setattr(self, KV_ID(input_names), kv::check(PyList_New(0)));
    kv::setattr(self, KV_ID(output_names), kv::check(PyList_New(0)));

    kv::call_method(self, KV_ID(_load_model), providers);
    return kv::none();
}

nb::object names_of(nb::handle metas) {
    nb::object names = kv::check(PyList_New(0));
    nb::object iter = kv::check(PyObject_GetIter(metas.ptr()));
    while (PyObject *raw = PyIter_Next(iter.ptr())) {
        nb::object meta = nb::steal(raw);
        if (PyList_Append(names.ptr(), kv::getattr(meta, KV_ID(name)).ptr()))
            kv::throw_error();
    }
    if (PyErr_Occurred())
        kv::throw_error();
    return names;
}

kv::Params P_load_model{"_load_model", {"providers"}};
nb::object load_model(nb::handle self, const Args &a) {
    kv::require_exact(a[0], &PyList_Type, "providers");
    nb::object model_path = kv::getattr(self, KV_ID(model_path));
    try {
        nb::object ort = mod_attr(KV_ID(ort));
        nb::object sess_options = kv::call_method(ort, KV_ID(SessionOptions));
        nb::object level = kv::getattr(kv::getattr(ort, KV_ID(GraphOptimizationLevel)),
                                       KV_ID(ORT_ENABLE_ALL));
        kv::setattr(sess_options, KV_ID(graph_optimization_level), level);

        nb::object session = kv::call_kw(kv::getattr(ort, KV_ID(InferenceSession)),
                                         {model_path, sess_options, a[0]},
                                         KV_KWNAMES("providers"));
        kv::setattr(self, KV_ID(session), session);
        {
            // What a bound run will check that nothing has changed since.
            std::shared_ptr<Facts> facts = facts_for(self, session);
            facts->opened_here = true;
            facts->session_type = Py_TYPE(session.ptr());
            facts->original_run = nb::borrow(_PyType_Lookup(Py_TYPE(session.ptr()), KV_ID(run)));
            facts->lock = kv::getattr(self, KV_ID(model_lock));
        }

        nb::object input_names = names_of(kv::call_method(session, KV_ID(get_inputs)));
        kv::setattr(self, KV_ID(input_names), input_names);
        nb::object output_names = names_of(kv::call_method(session, KV_ID(get_outputs)));
        kv::setattr(self, KV_ID(output_names), output_names);

        kv::logf(module, kv::Level::info, "Successfully loaded ONNX model from: %S",
                 model_path.ptr());
        kv::logf(module, kv::Level::debug, "Input names: %S, Output names: %S",
                 input_names.ptr(), output_names.ptr());
        warn_unfixed_inputs(session, model_path);
    } catch (nb::python_error &e) {
        if (!kv::is_ordinary(e))
            throw;
        kv::logf(module, kv::Level::error, "Error loading ONNX model from %S: %S",
                 model_path.ptr(), e.value().ptr());
        throw;
    }
    return kv::none();
}

// --------------------------------------------------------------------- runs

// Step 6: the input that takes the observation.
void choose_obs_name(NameFacts &nf, nb::handle input_names) {
    if (nf.have_obs)
        return;
    nf.obs_name = nb::object();
    nb::object items = kv::check(PySequence_Fast(input_names.ptr(), "input names"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n && !nf.obs_name.is_valid(); ++i) {
        nb::handle name = PySequence_Fast_GET_ITEM(items.ptr(), i);
        if (lower_contains(name, KV_ID(observation)))
            nf.obs_name = nb::borrow(name);
    }
    if (!nf.obs_name.is_valid())
        nf.obs_name = kv::check(PySequence_GetItem(input_names.ptr(), 0));
    nf.have_obs = nf.keep;
}

// A bound run (see above) when it may be taken; otherwise an invalid object.
nb::object try_bound_run(nb::handle self, nb::handle session, nb::handle lock, Facts &facts,
                         nb::handle observation, nb::handle action_mask) {
    if (!facts.opened_here)
        return {};
    nb::object input_names = kv::getattr(self, KV_ID(input_names));
    if (!facts.bound_tried) {
        facts.bound_tried = true;
        std::shared_ptr<NameFacts> nf = name_facts(facts, input_names);
        if (nf->keep) {
            choose_obs_name(*nf, input_names);
            facts.bound = prepare_binding(self, session, *nf);
            if (facts.bound)
                facts.bound->names = nf;
        }
    }
    std::shared_ptr<Bound> bound = facts.bound;  // held: a run may replace the facts
    if (!bound || !bound->names->matches(input_names) || !may_bind(self, session, lock, facts))
        return {};
    return bound_run(session, *bound, observation, action_mask);
}

// Steps 2-11 of a run.
nb::object run_once(nb::handle self, nb::handle session, nb::handle lock,
                    nb::handle observation, nb::handle action_mask) {
    std::shared_ptr<Facts> facts = facts_for(self, session);
    if (nb::object result = try_bound_run(self, session, lock, *facts, observation, action_mask);
        result.is_valid())
        return result;

    nb::object obs = observation_row(observation);
    if (!facts->have_obs_shape) {
        facts->obs_shape = declared_shape(session, 0);
        facts->have_obs_shape = true;
    }
    const Shape &expected = facts->obs_shape;
    if (!has_shape(obs, expected)) {
        nb::object shape = kv::getattr(obs, KV_ID(shape));
        kv::raisef(PyExc_ValueError,
                   "Observation has too many dimensions: %S, expected: %S. Batch inference "
                   "is not supported.",
                   shape.ptr(), expected.reported.ptr());
    }

    nb::object feed = kv::check(PyDict_New());
    nb::object input_names = kv::getattr(self, KV_ID(input_names));
    // Held here: a run on a replaced lock could swap the engine's facts meanwhile.
    std::shared_ptr<NameFacts> names_held = name_facts(*facts, input_names);
    NameFacts &nf = *names_held;
    choose_obs_name(nf, input_names);
    feed_item(feed, nf.obs_name, obs);

    if (!kv::is_none(action_mask)) {
        if (!nf.have_mask) {
            nb::object items = kv::check(PySequence_Fast(input_names.ptr(), "input names"));
            Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
            nf.mask_present = false;
            for (Py_ssize_t i = 0; i < n; ++i) {
                nb::handle name = PySequence_Fast_GET_ITEM(items.ptr(), i);
                if (lower_contains(name, KV_ID(action_mask))) {
                    nf.mask_shape = declared_shape(session, i);
                    nf.mask_name = nb::borrow(name);
                    nf.mask_present = true;
                    break;
                }
            }
            nf.have_mask = nf.keep;
        }
        if (nf.mask_present) {
            nb::object mask = mask_array(action_mask, nf.mask_shape);
            feed_item(feed, nf.mask_name, mask);
            if (!has_shape(mask, nf.mask_shape)) {
                nb::object shape = kv::getattr(mask, KV_ID(shape));
                kv::raisef(PyExc_ValueError, "Action mask has incorrect shape: %S, expected: %S",
                           shape.ptr(), nf.mask_shape.reported.ptr());
            }
        }
    } else {
        if (!nf.have_defaults) {
            nf.defaults.clear();
            nb::object items = kv::check(PySequence_Fast(input_names.ptr(), "input names"));
            Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
            for (Py_ssize_t i = 0; i < n; ++i) {
                nb::handle name = PySequence_Fast_GET_ITEM(items.ptr(), i);
                if (lower_contains(name, KV_ID(action_mask)))
                    nf.defaults.emplace_back(nb::borrow(name), declared_shape(session, i));
            }
            nf.have_defaults = nf.keep;
        }
        for (const auto &[name, shape] : nf.defaults)
            feed_item(feed, name, ones(shape));
    }

    nb::object output_names = kv::getattr(self, KV_ID(output_names));
    // The runtime lets go of the interpreter lock while the model runs.
    nb::object outputs = kv::call_method(session, KV_ID(run), output_names, feed);

    return outputs_by_name(output_names, outputs);
}

kv::Params P_infer{"infer", {"observation", "action_mask=None"}};
nb::object infer(nb::handle self, const Args &a) {
    nb::object lock = kv::getattr(self, KV_ID(model_lock));
    Held held(lock);
    nb::object session = kv::getattr(self, KV_ID(session));
    if (kv::is_none(session))
        kv::raise(PyExc_RuntimeError, "Model not loaded");
    nb::object result;
    try {
        result = run_once(self, session, lock, a[0], a[1]);
    } catch (nb::python_error &e) {
        if (!kv::is_ordinary(e))
            throw;
        kv::logf(module, kv::Level::error, "Error during inference: %S", e.value().ptr());
        throw;
    }
    held.release();
    return result;
}

// `outputs[key]` when the mapping has it, else null.
nb::object lookup(nb::handle outputs, PyObject *key) {
    if (PyDict_CheckExact(outputs.ptr())) {
        PyObject *v = PyDict_GetItemWithError(outputs.ptr(), key);
        if (!v && PyErr_Occurred())
            kv::throw_error();
        return nb::borrow(v);
    }
    int r = PySequence_Contains(outputs.ptr(), key);
    if (r < 0)
        kv::throw_error();
    return r ? kv::check(PyObject_GetItem(outputs.ptr(), key)) : nb::object();
}

kv::Params P_dist{"get_action_dist_inputs", {"observation", "action_mask=None"}};
nb::object get_action_dist_inputs(nb::handle self, const Args &a) {
    nb::object outputs = kv::call_method(self, KV_ID(infer), a[0], a[1]);
    if (nb::object v = lookup(outputs, KV_ID(action_dist_inputs)); v.is_valid())
        return v;
    nb::object names = kv::getattr(self, KV_ID(output_names));
    nb::object last = kv::check(PySequence_GetItem(names.ptr(), -1));
    nb::object value = kv::getitem(outputs, last);
    warn_fallback(self, last);
    return value;
}

kv::Params P_vf{"get_vf_preds", {"observation", "action_mask=None"}};
nb::object get_vf_preds(nb::handle self, const Args &a) {
    nb::object outputs = kv::call_method(self, KV_ID(infer), a[0], a[1]);
    if (nb::object v = lookup(outputs, KV_ID(vf_preds)); v.is_valid())
        return v;
    return kv::none();
}

} // namespace

KV_MODULE(sorvat, m) {
    kv::init_module(m, "kavio_inference.sorvat");
    module = m.ptr();
    Py_INCREF(module);
    if (!forget_callback)
        forget_callback = kv::check(PyCFunction_New(&forget_def, nullptr)).release().ptr();

    kv::bind(m, "ort", kv::import("onnxruntime"));
    kv::bind(m, "np", kv::import("numpy"));
    kv::bind(m, "os", kv::import("os"));
    kv::bind(m, "threading", kv::import("threading"));

    kv::make_class(
        m, "ONNXInferenceEngine", nb::make_tuple(),
        "One ONNX Runtime session on one model file, run on a single observation at a "
        "time under its lock.",
        {
            kv::def<P_init, construct>(),
            kv::def<P_load_model, load_model>("Open the model file in a new session."),
            kv::def<P_infer, infer>(
                "Run the model on one observation (and optional action mask); a mapping "
                "from output name to output array."),
            kv::def<P_dist, get_action_dist_inputs>(
                "The action-distribution inputs: the output 'action_dist_inputs', else the "
                "last output."),
            kv::def<P_vf, get_vf_preds>(
                "The value-function predictions: the output 'vf_preds', or None."),
        });
}
