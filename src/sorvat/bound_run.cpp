// What kavio_inference.sorvat remembers per engine, and its bound runs (see
// bound_run.h).
#include "bound_run.h"

#include "capi_run.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace sorvat {

namespace {

nb::object mod_attr(PyObject *name) { return kv::getattr(module, name); }

// Facts per engine, dropped when the engine is collected.
struct Entry {
    nb::object weakref;
    std::shared_ptr<Facts> facts;
};
using FactsTable = std::unordered_map<PyObject *, Entry>;
FactsTable &facts_table() {
    // Never destroyed: its references must not be released after the host has shut down.
    static FactsTable &table = *std::make_unique<FactsTable>().release();
    return table;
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

} // namespace

void init_facts() {
    if (!forget_callback)
        forget_callback = kv::check(PyCFunction_New(&forget_def, nullptr)).release().ptr();
}

// ---------------------------------------------------------- declared shapes

Shape shape_of(nb::handle meta) {
    Shape s;
    s.reported = kv::getattr(meta, KV_ID(shape));
    s.as_tuple = kv::check(PySequence_Tuple(s.reported.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(s.as_tuple.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *d = PyTuple_GET_ITEM(s.as_tuple.ptr(), i);
        int overflow = 0;
        long long v = PyLong_CheckExact(d) ? PyLong_AsLongLongAndOverflow(d, &overflow) : -1;
        if (v == -1 && PyErr_Occurred())
            kv::throw_error();
        if (v < 0 || overflow != 0) {
            s.unfixed.push_back(i);
            continue;
        }
        s.dims.push_back(static_cast<npy_intp>(v));
        s.size *= static_cast<npy_intp>(v);
    }
    s.fixed = s.unfixed.empty();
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

// ------------------------------------------------------------ per-engine facts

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

// ---------------------------------------------------------------------- runs

bool plain_real_array(nb::handle o) {
    if (!PyArray_CheckExact(o.ptr()))
        return false;
    int t = PyArray_TYPE(kv::as_array(o));
    return PyTypeNum_ISBOOL(t) || PyTypeNum_ISINTEGER(t) || PyTypeNum_ISFLOAT(t);
}

void feed_item(nb::handle feed, nb::handle name, nb::handle value) {
    if (PyDict_SetItem(feed.ptr(), name.ptr(), value.ptr()))
        kv::throw_error();
}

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

// ------------------------------------------------------------- bound runs
//
// ONNX Runtime's `session.run` converts its feed and fetches on every call;
// a run on buffers prepared once saves most of that. A run takes the bound way
// only where nobody can tell: the session is the one this engine opened, of
// the class it had then, with that class's own `run` (neither the instance nor
// the class has replaced it), on the CPU alone; the model takes exactly an
// observation (float32) and at most one mask (float64), and every input and
// output has a fixed shape; the engine's lock and name lists are the ones it
// had; the given arrays are plain NumPy arrays whose shapes need no error
// message. Every other run goes through the session's `run` (run_once in
// sorvat.cpp).
//
// Two runs on those buffers stand in for `run`, the first that can be had:
// - a second session made with ONNX Runtime's C API from the bytes the
//   engine's session read (capi_run.h: where the runtime hands its C API over,
//   the model file is no larger than the limit and holds all its weights, and
//   the session is the runtime's own with the engine's options);
// - an I/O binding on the engine's session, on a runtime release the tests
//   ran against (it reaches the runtime's private objects behind the binding).
// The observation (and mask) are copied into the input buffers, which is the
// one conversion copy a run makes; each output is handed back as a fresh
// array, so no result aliases a later run.

// The ONNX Runtime releases ("major.minor") the whole test suite has passed
// on, the only ones an I/O binding is made on. Under the public I/O binding it
// calls the runtime's private objects (the session's `_sess`, the binding's
// `_iobinding`), whose behaviour no release promises to keep; on any other
// release runs go through the C API session, or else the session's public
// `run`. Add a release here only once the suite has passed on it.
constexpr std::array<std::string_view, 1> tested_runtime_releases{"1.32"};

struct Bound {
    std::shared_ptr<NameFacts> names;  // the input names it was bound for
    nb::object obs_name, obs_buf;
    std::vector<npy_intp> obs_dims;  // obs_buf's, as declared
    nb::object mask_name, mask_buf;  // invalid: the model takes no mask
    nb::object output_names;         // the engine's list when bound
    std::vector<nb::object> output_items;
    std::vector<nb::object> out_bufs;
    std::ptrdiff_t dist_output = -1;  // the output named action_dist_inputs, if any

    // The I/O binding (invalid on an untested release).
    nb::object binding;   // the session's IOBinding
    nb::object run;       // runs the session on the binding: run(binding_arg, None)
    nb::object binding_arg;
    std::vector<nb::object> values;  // the OrtValues over the buffers

    // The C API session over the same buffers (null where there is none).
    std::unique_ptr<capi::Session> capi;
};

namespace {

// True when `version` (onnxruntime.__version__) belongs to a tested release:
// its text up to the second dot ("1.32" of "1.32.0") is one of them.
bool tested_runtime(nb::handle version) {
    if (!PyUnicode_Check(version.ptr()))
        return false;
    Py_ssize_t len = 0;
    const char *chars = PyUnicode_AsUTF8AndSize(version.ptr(), &len);
    if (!chars)
        kv::throw_error();
    std::string_view text(chars, static_cast<size_t>(len));
    size_t major_end = text.find('.');
    std::string_view release =
        text.substr(0, major_end == text.npos ? text.npos : text.find('.', major_end + 1));
    return std::ranges::find(tested_runtime_releases, release) != tested_runtime_releases.end();
}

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

// The buffers for the engine's session, or null where runs must go through
// `session.run` (decided once per session; any surprise means no buffers).
std::shared_ptr<Bound> prepare_buffers(nb::handle self, nb::handle session, NameFacts &nf) try {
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
        // An output that is an input itself (or named twice) is handed back as
        // the input's value, past the output's buffer: the run must give it.
        if (name.equal(b->obs_name) || (b->mask_name.is_valid() && name.equal(b->mask_name)))
            return nullptr;
        for (const nb::object &earlier : b->output_items)
            if (name.equal(earlier))
                return nullptr;
        Shape shape = shape_of(meta);
        int typenum = element_type(meta);
        if (!shape.fixed || typenum < 0)
            return nullptr;
        if (name.equal(nb::handle(KV_ID(action_dist_inputs))))
            b->dist_output = static_cast<std::ptrdiff_t>(b->output_items.size());
        b->output_items.push_back(nb::borrow(PyList_GET_ITEM(b->output_names.ptr(), i)));
        b->out_bufs.push_back(new_buffer(shape, typenum));
    }
    return b;
} catch (nb::python_error &e) {
    if (!kv::is_ordinary(e))
        throw;
    return nullptr;  // a session that does not answer as the runtime's does: `run` alone
}

// The I/O binding of the buffers on the engine's session, made on a tested
// runtime release; left unmade where the runtime will not make it.
void make_binding(nb::handle session, Bound &bound) try {
    if (!tested_runtime(kv::getattr(mod_attr(KV_ID(ort)), KV_ID(__version__))))
        return;
    std::vector<nb::object> values;  // nothing is kept unless the whole binding is made
    nb::object ortvalue = kv::getattr(mod_attr(KV_ID(ort)), KV_ID(OrtValue));
    auto value_of = [&](nb::handle buf) {
        values.push_back(kv::call_method(ortvalue, KV_ID(ortvalue_from_numpy), buf));
        return values.back();
    };
    nb::object binding = kv::call_method(session, KV_ID(io_binding));
    kv::call_method(binding, KV_ID(bind_ortvalue_input), bound.obs_name, value_of(bound.obs_buf));
    if (bound.mask_name.is_valid())
        kv::call_method(binding, KV_ID(bind_ortvalue_input), bound.mask_name,
                        value_of(bound.mask_buf));
    for (size_t i = 0; i < bound.out_bufs.size(); ++i)
        kv::call_method(binding, KV_ID(bind_ortvalue_output), bound.output_items[i],
                        value_of(bound.out_bufs[i]));
    // What `session.run_with_iobinding(binding)` comes down to on a CPU
    // session that captures no graphs: the runtime's own call on the binding,
    // without the wrapper's per-run checks. Where the tested release lacks
    // those private objects, or captures graphs, the public wrapper is called.
    nb::object run = kv::getattr(session, KV_ID(run_with_iobinding));
    nb::object binding_arg = binding;
    PyObject *raw_session = nullptr, *raw_binding = nullptr;
    if (kv::get_optional_attr(session.ptr(), KV_ID(_sess), &raw_session) > 0 &&
        kv::get_optional_attr(binding.ptr(), KV_ID(_iobinding), &raw_binding) > 0) {
        nb::object sess = nb::steal(raw_session), iob = nb::steal(raw_binding);
        raw_session = raw_binding = nullptr;
        PyObject *capture = nullptr;
        bool capturing = true;
        if (kv::get_optional_attr(sess.ptr(), KV_ID(is_webgpu_graph_capture_enabled),
                                  &capture) > 0) {
            nb::object enabled = kv::call(nb::steal(capture));
            capturing = kv::truthy(enabled);
        } else {
            capturing = false;
        }
        if (!capturing) {
            run = kv::getattr(sess, KV_ID(run_with_iobinding));
            binding_arg = iob;
        }
    }
    Py_XDECREF(raw_session);
    Py_XDECREF(raw_binding);
    PyErr_Clear();
    bound.binding = std::move(binding);
    bound.run = std::move(run);
    bound.binding_arg = std::move(binding_arg);
    bound.values = std::move(values);
} catch (nb::python_error &e) {
    if (!kv::is_ordinary(e))
        throw;
    // a binding this runtime will not make: no binding
}

// The C API session over the buffers, made from the bytes the engine's
// session read; the bytes are let go either way.
void make_capi_session(Facts &facts, Bound &bound) {
    std::shared_ptr<capi::ModelFile> file = std::move(facts.model_file);
    if (!file || !capi::switched_on())
        return;
    auto tensor = [](nb::handle name, nb::handle buffer) {
        capi::Tensor t;
        Py_ssize_t len = 0;
        const char *chars = PyUnicode_AsUTF8AndSize(name.ptr(), &len);
        if (!chars)
            kv::throw_error();
        t.name.assign(chars, static_cast<size_t>(len));
        PyArrayObject *a = kv::as_array(buffer);
        t.data = PyArray_DATA(a);
        t.bytes = static_cast<size_t>(PyArray_NBYTES(a));
        t.dims.assign(PyArray_DIMS(a), PyArray_DIMS(a) + PyArray_NDIM(a));
        t.typenum = PyArray_TYPE(a);
        return t;
    };
    try {
        std::vector<capi::Tensor> inputs, outputs;
        inputs.push_back(tensor(bound.obs_name, bound.obs_buf));
        if (bound.mask_name.is_valid())
            inputs.push_back(tensor(bound.mask_name, bound.mask_buf));
        for (size_t i = 0; i < bound.out_bufs.size(); ++i)
            outputs.push_back(tensor(bound.output_items[i], bound.out_bufs[i]));
        bound.capi = capi::Session::open(*file, inputs, outputs);
    } catch (nb::python_error &e) {
        if (!kv::is_ordinary(e))
            throw;
        // a name that is not text: no C API session
    }
}

// The binding and the C API session for the engine's session, or null where
// runs must go through `session.run`.
std::shared_ptr<Bound> prepare_binding(nb::handle self, nb::handle session, Facts &facts,
                                       NameFacts &nf) {
    std::shared_ptr<Bound> b = prepare_buffers(self, session, nf);
    if (b) {
        make_binding(session, *b);
        make_capi_session(facts, *b);
    }
    facts.model_file.reset();
    if (b && !b->binding.is_valid() && !b->capi)
        return nullptr;
    return b;
}

// True while nothing observable sets this engine's runs apart from the
// session's own `run` (the conditions above); cheap enough for every run.
bool may_bind(nb::handle self, nb::handle session, nb::handle lock, const Facts &facts) {
    if (!facts.opened_here || Py_TYPE(session.ptr()) != facts.session_type ||
        lock.ptr() != facts.lock.ptr())
        return false;
    if (!kv::resolves_to(session, KV_ID(run), facts.original_run.ptr()))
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

// The same feed through `run`, so that the caller sees the runtime's own
// answer to it (its exception, or its outputs).
nb::object answer_through_run(nb::handle session, const Bound &b) {
    capi::count(capi::Path::session_run);
    nb::object feed = kv::check(PyDict_New());
    feed_item(feed, b.obs_name, kv::check(PyArray_NewCopy(kv::as_array(b.obs_buf), NPY_CORDER)));
    if (b.mask_name.is_valid())
        feed_item(feed, b.mask_name,
                  kv::check(PyArray_NewCopy(kv::as_array(b.mask_buf), NPY_CORDER)));
    return outputs_by_name(b.output_names,
                           kv::call_method(session, KV_ID(run), b.output_names, feed));
}

// The outputs by name as fresh arrays (or the action-distribution inputs
// alone, see RunOutputs), or an invalid value where the arrays given need the
// general path (which then raises what it raises).
RunOutputs bound_run(nb::handle session, Bound &b, nb::handle observation,
                     nb::handle action_mask, bool dist_alone) {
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

    if (b.capi && capi::switched_on()) {
        if (!b.capi->run())
            return {answer_through_run(session, b)};
        capi::count(capi::Path::capi);
    } else if (b.binding.is_valid()) {
        try {
            if (b.binding_arg.ptr() == b.binding.ptr())
                kv::call(b.run, b.binding);
            else
                kv::call(b.run, b.binding_arg, Py_None);
        } catch (nb::python_error &e) {
            if (!kv::is_ordinary(e))
                throw;
            return {answer_through_run(session, b)};
        }
        capi::count(capi::Path::bound);
    } else {
        return {};  // the C API switched off, and no binding on this release
    }
    // Fresh arrays: the buffers are the next run's.
    if (dist_alone && b.dist_output >= 0)
        return {kv::copy_of_buffer(b.out_bufs[static_cast<size_t>(b.dist_output)]), true};
    nb::object result = kv::check(PyDict_New());
    for (size_t i = 0; i < b.out_bufs.size(); ++i)
        feed_item(result, b.output_items[i], kv::copy_of_buffer(b.out_bufs[i]));
    return {result};
}

RunOutputs bound_result(nb::handle self, nb::handle session, nb::handle lock, Facts &facts,
                        nb::handle observation, nb::handle action_mask, bool dist_alone) {
    if (!facts.opened_here)
        return {};
    nb::object input_names = kv::getattr(self, KV_ID(input_names));
    if (!facts.bound_tried) {
        facts.bound_tried = true;
        std::shared_ptr<NameFacts> nf = name_facts(facts, input_names);
        if (nf->keep) {
            choose_obs_name(*nf, input_names);
            facts.bound = prepare_binding(self, session, facts, *nf);
            if (facts.bound)
                facts.bound->names = nf;
        }
        facts.model_file.reset();
    }
    std::shared_ptr<Bound> bound = facts.bound;  // held: a run may replace the facts
    if (!bound || !bound->names->matches(input_names) || !may_bind(self, session, lock, facts))
        return {};
    return bound_run(session, *bound, observation, action_mask, dist_alone);
}

} // namespace

RunOutputs try_bound_run(nb::handle self, nb::handle session, nb::handle lock, Facts &facts,
                         nb::handle observation, nb::handle action_mask, bool dist_alone) {
    RunOutputs result =
        bound_result(self, session, lock, facts, observation, action_mask, dist_alone);
    if (!result.value.is_valid())
        capi::count(capi::Path::session_run);
    return result;
}

} // namespace sorvat
