// kavio_inference.sorvat: ONNXInferenceEngine, one locked ONNX Runtime session
// on one model file, run on a single observation at a time. What it remembers
// per engine and the runs through an I/O binding are in sorvat/bound_run.cpp.
#include "kv.h"
#include "models.h"
#include "npy.h"

#include "sorvat/bound_run.h"
#include "sorvat/capi_run.h"

#include <algorithm>
#include <cstring>
#include <memory>

PyObject *sorvat::module = nullptr;  // this module; lives for the whole process

namespace {

using kv::Args;

using sorvat::module;
using sorvat::Shape;
using sorvat::Facts;
using sorvat::NameFacts;

nb::object mod_attr(PyObject *name) { return kv::module_attr(module, name); }

// ------------------------------------------------------------------- arrays
//
// Plain arrays of real numbers are converted through the C API; anything else
// goes through its own `ndim`, `reshape` and `astype`, as the host would call
// them (sorvat::plain_real_array tells which).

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

// The observation as a row of one batch entry, as a new float32 array.
nb::object observation_row(nb::handle obs) {
    if (sorvat::plain_real_array(obs)) {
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

// The given mask in the declared shape, as a new float64 array.
nb::object mask_array(nb::handle mask, const Shape &shape) {
    if (sorvat::plain_real_array(mask)) {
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
            Shape shape = sorvat::shape_of(meta);
            for (Py_ssize_t i : shape.unfixed) {
                PyObject *d = PyTuple_GET_ITEM(shape.as_tuple.ptr(), i);
                nb::object part = kv::check(PyUnicode_FromFormat(
                    "%R in input %S %S", d, kv::getattr(meta, KV_ID(name)).ptr(),
                    shape.reported.ptr()));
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

        // The bytes a C API session would be made from, read before the session opens the file.
        auto model_file = sorvat::capi::read_before_open(model_path, a[0]);
        nb::object session = kv::call_kw(kv::getattr(ort, KV_ID(InferenceSession)),
                                         {model_path, sess_options, a[0]},
                                         KV_KWNAMES("providers"));
        kv::setattr(self, KV_ID(session), session);
        {
            // What a bound run will check that nothing has changed since.
            std::shared_ptr<Facts> facts = sorvat::facts_for(self, session);
            facts->opened_here = true;
            facts->session_type = Py_TYPE(session.ptr());
            facts->original_run = nb::borrow(_PyType_Lookup(Py_TYPE(session.ptr()), KV_ID(run)));
            facts->lock = kv::getattr(self, KV_ID(model_lock));
            facts->model_file =
                sorvat::capi::confirm_after_open(std::move(model_file), model_path, session);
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

// One run under the lock: the bound run where it may be taken, else the
// observation and masks converted to what the model declares and fed to the
// session's `run`.
sorvat::RunOutputs run_once(nb::handle self, nb::handle session, nb::handle lock,
                            nb::handle observation, nb::handle action_mask, bool dist_alone) {
    std::shared_ptr<Facts> facts = sorvat::facts_for(self, session);
    if (sorvat::RunOutputs result = sorvat::try_bound_run(self, session, lock, *facts,
                                                          observation, action_mask, dist_alone);
        result.value.is_valid())
        return result;

    nb::object obs = observation_row(observation);
    if (!facts->have_obs_shape) {
        facts->obs_shape = sorvat::declared_shape(session, 0);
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
    std::shared_ptr<NameFacts> names_held = sorvat::name_facts(*facts, input_names);
    NameFacts &nf = *names_held;
    sorvat::choose_obs_name(nf, input_names);
    sorvat::feed_item(feed, nf.obs_name, obs);

    if (!kv::is_none(action_mask)) {
        if (!nf.have_mask) {
            nb::object items = kv::check(PySequence_Fast(input_names.ptr(), "input names"));
            Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
            nf.mask_present = false;
            for (Py_ssize_t i = 0; i < n; ++i) {
                nb::handle name = PySequence_Fast_GET_ITEM(items.ptr(), i);
                if (sorvat::lower_contains(name, KV_ID(action_mask))) {
                    nf.mask_shape = sorvat::declared_shape(session, i);
                    nf.mask_name = nb::borrow(name);
                    nf.mask_present = true;
                    break;
                }
            }
            nf.have_mask = nf.keep;
        }
        if (nf.mask_present) {
            nb::object mask = mask_array(action_mask, nf.mask_shape);
            sorvat::feed_item(feed, nf.mask_name, mask);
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
                if (sorvat::lower_contains(name, KV_ID(action_mask)))
                    nf.defaults.emplace_back(nb::borrow(name), sorvat::declared_shape(session, i));
            }
            nf.have_defaults = nf.keep;
        }
        for (const auto &[name, shape] : nf.defaults)
            sorvat::feed_item(feed, name, ones(shape));
    }

    nb::object output_names = kv::getattr(self, KV_ID(output_names));
    // The runtime lets go of the interpreter lock while the model runs.
    nb::object outputs = kv::call_method(session, KV_ID(run), output_names, feed);

    return {sorvat::outputs_by_name(output_names, outputs)};
}

// `infer`; `dist_alone` as for try_bound_run.
sorvat::RunOutputs infer_outputs(nb::handle self, nb::handle observation, nb::handle action_mask,
                                 bool dist_alone = false) {
    nb::object lock = kv::getattr(self, KV_ID(model_lock));
    Held held(lock);
    nb::object session = kv::getattr(self, KV_ID(session));
    if (kv::is_none(session))
        kv::raise(PyExc_RuntimeError, "Model not loaded");
    sorvat::RunOutputs result;
    try {
        result = run_once(self, session, lock, observation, action_mask, dist_alone);
    } catch (nb::python_error &e) {
        if (!kv::is_ordinary(e))
            throw;
        kv::logf(module, kv::Level::error, "Error during inference: %S", e.value().ptr());
        throw;
    }
    held.release();
    return result;
}

kv::Params P_infer{"infer", {"observation", "action_mask=None"}};
nb::object infer(nb::handle self, const Args &a) { return infer_outputs(self, a[0], a[1]).value; }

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

// The action-distribution inputs of `outputs`, the mapping `infer` gave.
nb::object dist_of(nb::handle self, nb::handle outputs) {
    if (nb::object v = lookup(outputs, KV_ID(action_dist_inputs)); v.is_valid())
        return v;
    nb::object names = kv::getattr(self, KV_ID(output_names));
    nb::object last = kv::check(PySequence_GetItem(names.ptr(), -1));
    nb::object value = kv::getitem(outputs, last);
    warn_fallback(self, last);
    return value;
}

kv::Params P_dist{"get_action_dist_inputs", {"observation", "action_mask=None"}};
nb::object get_action_dist_inputs(nb::handle self, const Args &a) {
    return dist_of(self, kv::call_method(self, KV_ID(infer), a[0], a[1]));
}

// get_action_dist_inputs for an engine whose class, `infer` and
// `get_action_dist_inputs` the caller has found still ours: the same steps,
// without the two Python calls between them.
PyObject *own_action_dist_inputs(PyObject *self, PyObject *observation,
                                 PyObject *action_mask) noexcept {
    try {
        sorvat::RunOutputs outputs = infer_outputs(self, observation, action_mask, true);
        return (outputs.lone ? std::move(outputs.value) : dist_of(self, outputs.value))
            .release()
            .ptr();
    } catch (...) {
        kv::set_error_from_current();
        return nullptr;
    }
}
kv::EngineRuns engine_runs{&own_action_dist_inputs};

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
    sorvat::init_facts();

    kv::bind(m, "ort", kv::import("onnxruntime"));
    kv::bind(m, "np", kv::import("numpy"));
    kv::bind(m, "os", kv::import("os"));
    kv::bind(m, "threading", kv::import("threading"));
    sorvat::capi::init(m);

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

    kv::bind(m, "_engine_runs",
             kv::check(PyCapsule_New(&engine_runs, kv::engine_runs_capsule, nullptr)));

    // Only a fully loaded module becomes the one operations look names up in.
    module = m.ptr();
    Py_INCREF(module);
}
