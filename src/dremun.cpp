// kavio_inference.dremun: ONNXSkillProcessor, the processor of plain skills
// and controllers. The decoding of a model's flat action-distribution output
// into an action of the skill's action space is in dremun/decode.cpp, the
// checks a step makes on that output in dremun/checks.cpp.
#include "kv.h"
#include "forbidden_logit.h"
#include "ops.h"
#include "mask_ops.h"
#include "models.h"
#include "npy.h"

#include "dremun/checks.h"
#include "dremun/decode.h"

#include <utility>

// Stays null until the last lines of the module body run, so mod_attr, the logging and the model
// lookups that take it only find names once every binding below is in place.
PyObject *dremun::module = nullptr;  // this module; lives for the whole process

namespace {

using kv::Args;

using dremun::module;
using dremun::numpy_prod;
using dremun::original_space_type_name;
using dremun::P_space_type_name;
using dremun::space_type_name;
using dremun::P_decode;
using dremun::decode;
using dremun::P_action_layout;
using dremun::action_layout;
using dremun::check_consumed;
using dremun::check_failed_decode;
using dremun::watch_box_means;
using dremun::watch_step;
using dremun::watches;

// ============================================================ the processor

using kv::Coro;
using kv::Level;

// Set once at load to the class as made, before ensure_cls_is_initialized wraps the bound name;
// construct and init_body start their super() calls from it.
PyObject *skill_cls = nullptr;  // the class as defined, for super() calls
using kv::forbidden_logit;

// Read from the module at each call, so a name rebound on the module (space_utils,
// BaseSkillProcessor) takes effect at the next step.
nb::object mod_attr(PyObject *name) { return kv::module_attr(module, name); }
using kv::skill_of;

kv::Params P_ctor{"__init__", {"context"}};
// Runs the base __init__ with the context first, then starts with no engine and not initialised;
// execute raises RuntimeError while onnx_engine is still None on its model path.
nb::object construct(nb::handle self, const Args &a) {
    kv::call_super(skill_cls, self, KV_ID(__init__), a[0]);
    kv::setattr(self, KV_ID(onnx_engine), Py_None);
    kv::setattr(self, KV_ID(_is_initialized), Py_False);
    return kv::none();
}

// Order matters: the agent is initialised (awaited) only when its is_initialized is falsy, then
// the base init, then the model; an exception from any step propagates out of the coroutine.
Coro init_body(nb::object self) {
    kv::Ref agent = kv::getattr(kv::getattr(self, KV_ID(context)), KV_ID(agent));
    if (!kv::truthy(kv::getattr(agent, KV_ID(is_initialized)))) {
        kv::Ref initialising = kv::call_method(agent, KV_ID(init));
        co_await kv::await(std::move(initialising));
    }
    kv::Ref base_init = kv::call_super(skill_cls, self, KV_ID(init));
    co_await kv::await(std::move(base_init));
    // Not initialised until the model step below has succeeded too.
    kv::setattr(self, KV_ID(_is_initialized), Py_False);
    // Raising here leaves _is_initialized False, since the True below is never reached.
    kv::call_method(self, KV_STR("_ONNXSkillProcessor__load_onnx_model"));
    kv::setattr(self, KV_ID(_is_initialized), Py_True);
    co_return nb::none();
}

kv::Params P_init{"init", {}};
// The borrowed reference is owned by the coroutine, which keeps self alive across its suspensions.
Coro init(nb::handle self, const Args &) {
    return init_body(nb::borrow(self));
}
kv::Operation op_init{P_init, &kv::start_operation<init>};


// Where a plain skill's model may lie, in the order the loading tries them.
kv::ModelCandidates model_candidates(nb::handle skill) {
    // Candidates are searched under the skill's "checkpoint" location; find_model and
    // prepare_and_open both take the same candidates.
    return kv::model_candidates(module, skill, "checkpoint");
}

// Locates the skill's model under its checkpoint directory, makes sure it has
// an action-mask input and opens it.
kv::Params P_load{"_ONNXSkillProcessor__load_onnx_model", {}};
// Controllers and skills with no model found return without setting onnx_engine, so it keeps the
// None from construct.
nb::object load_onnx_model(nb::handle self, const Args &) {
    nb::object skill = skill_of(self);
    if (kv::truthy(kv::call_method(skill, KV_ID(is_controller)))) {
        kv::logf(module, Level::info,
                 "Skill %S is a controller, will use Python implementation instead of ONNX model",
                 kv::call_method(skill, KV_ID(get_name)).ptr());
        return kv::none();
    }
    kv::ModelCandidates candidates = model_candidates(skill);
    nb::object onnx_path = kv::find_model(module, skill, candidates);
    if (!onnx_path.is_valid())
        return kv::none();

    // The three formats are, in order, for a failure to ensure the action-mask input, a successful
    // load and a failed load; each gets the skill and a second value.
    nb::object engine = kv::prepare_and_open(
        module, skill, candidates.name, onnx_path,
        {"Failed to ensure action_mask in ONNX model for skill %S: %S",
         "Loaded ONNX model for skill %S from %S", "Failed to load ONNX model for skill %S: %S"});
    kv::setattr(self, KV_ID(onnx_engine), engine);
    watch_box_means(engine, self);
    return kv::none();
}

kv::Params P_candidates{"_model_candidates", {"skill"}};
// Only the candidate paths are returned.
nb::object model_candidates_of(nb::handle, const Args &a) { return model_candidates(a[0]).paths; }


// logits + where(mask > 0, 0.0, forbidden_logit), in float64, when the flat mask
// has one entry per logit; the logits unchanged otherwise.
template <typename T>
void add_mask(const char *logits, npy_intp stride, const double *mask, double *out, npy_intp n) {
    // Stride is in bytes. The mask entry is tested after narrowing to float32, so a double too
    // small for float32 such as 1e-50 becomes 0.0f and forbids its logit; 1.0 adds 0.0.
    for (npy_intp i = 0; i < n; ++i)
        out[i] = static_cast<double>(*reinterpret_cast<const T *>(logits + i * stride)) +
                 (static_cast<float>(mask[i]) > 0.0f ? 0.0 : forbidden_logit);
}

// True when `logits` is an array of float32 or float64 of `ndim` dimensions
// that can be read in place.
bool readable_floats(nb::handle logits, int ndim) {
    // Lists and other sequences answer false and are converted to float64 by mask_logits instead.
    if (!PyArray_Check(logits.ptr()))
        return false;
    PyArrayObject *a = kv::as_array(logits);
    int type = PyArray_TYPE(a);
    // Contiguity is not required: add_mask steps by the array's own stride.
    return (type == NPY_FLOAT32 || type == NPY_FLOAT64) && PyArray_NDIM(a) == ndim &&
           PyArray_ISALIGNED(a) && PyArray_ISNOTSWAPPED(a);
}

// The masked logits of `logits` (the first row of it when `first_row`: the
// model's batch of one), as above; where the mask does not fit, the logits
// (that row) unchanged.
nb::object mask_logits(nb::handle logits, nb::handle action_mask, bool first_row) {
    // Float logits are read in place, whatever their stride: a plain batch's
    // first row without a view of it (an array subclass is indexed as it
    // indexes itself); others are converted once, after the mask.
    bool row_in_place = first_row && PyArray_CheckExact(logits.ptr()) &&
                        readable_floats(logits, 2) && PyArray_DIM(kv::as_array(logits), 0) > 0;
    // A row that cannot be read in place is taken by indexing, which for an empty plain batch
    // raises NumPy's IndexError.
    nb::object values = first_row && !row_in_place ? kv::getitem(logits, nb::int_(0))
                                                   : nb::borrow(logits);
    bool direct = row_in_place || readable_floats(values, 1);
    // The formatted mask usually is such an array already: then it is read as it is.
    PyObject *given = action_mask.ptr();
    // Used without a copy only when float64, C-contiguous, aligned and native-order; anything else
    // is converted once into such an array.
    bool readable = PyArray_Check(given) && PyArray_TYPE(kv::as_array(given)) == NPY_FLOAT64 &&
                    PyArray_ISCARRAY_RO(kv::as_array(given)) &&
                    PyArray_ISNOTSWAPPED(kv::as_array(given));
    nb::object flat_mask =
        readable ? nb::borrow(given)
                 : kv::check(PyArray_FromAny(given, PyArray_DescrFromType(NPY_FLOAT64), 0, 0,
                                             NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr));
    // Kept before any conversion, so a mask that does not fit returns the logits in their own
    // type, not float64.
    nb::object unmasked = values;  // what a mask that does not fit leaves (as a row)
    // Bounds of 1 and 1 make NumPy reject values that are not 1-d.
    if (!direct)
        values = kv::check(PyArray_FromAny(values.ptr(), PyArray_DescrFromType(NPY_FLOAT64), 1, 1,
                                           NPY_ARRAY_ALIGNED, nullptr));
    PyArrayObject *v = kv::as_array(values);
    // In place the whole 2-d batch is read from its first byte along axis 1. Example: a (1, 6)
    // float32 batch gives n = 6 and a stride of 4 bytes.
    int axis = row_in_place ? 1 : 0;
    npy_intp n = PyArray_DIM(v, axis);
    // Sizes compare over all mask entries, whatever its shape: a 5-entry mask against 6 logits
    // leaves the logits unmasked.
    if (PyArray_SIZE(kv::as_array(flat_mask)) != n)
        return row_in_place ? kv::getitem(unmasked, nb::int_(0)) : unmasked;
    // Always a fresh float64 vector, so the engine's output is never written.
    nb::object out = kv::new_vector(n, NPY_FLOAT64);
    const double *m = static_cast<const double *>(PyArray_DATA(kv::as_array(flat_mask)));
    double *o = static_cast<double *>(PyArray_DATA(kv::as_array(out)));
    if (PyArray_TYPE(v) == NPY_FLOAT32)
        add_mask<float>(PyArray_BYTES(v), PyArray_STRIDE(v, axis), m, o, n);
    else
        add_mask<double>(PyArray_BYTES(v), PyArray_STRIDE(v, axis), m, o, n);
    return out;
}

// When wanted, the action is wrapped as {"action": action}.
nb::object as_teacher_dict(nb::object action, bool wanted) {
    if (!wanted)
        return action;
    nb::dict d;
    d["action"] = action;
    return d;
}

// self.process_action(sim_sensors, kavio_obs, action, sim_action_mask,
// unsquash_action=unsquash)
kv::Pending process_action_of(nb::handle self, nb::handle sim_sensors, nb::handle kavio_obs,
                              nb::handle action, nb::handle sim_action_mask, bool unsquash) {
    // unsquash_action is passed by keyword as a Python bool; the controller path passes False, the
    // model path True.
    return kv::await_op_kw(self, KV_ID(process_action),
                           kv::operation_of("corvel", KV_ID(process_action)),
                           KV_KWNAMES("unsquash_action"), sim_sensors, kavio_obs, action,
                           sim_action_mask, nb::handle(unsquash ? Py_True : Py_False));
}

Coro execute_body(nb::object self, nb::object sim_sensors, nb::object sim_action_mask,
                  nb::object previous_action, bool return_as_teacher_dict) {
    kv::Ref sensed = co_await kv::await_op(
        self, KV_ID(process_sim_sensors), kv::operation_of("corvel", KV_ID(process_sim_sensors)),
        sim_sensors, sim_action_mask, previous_action);
    kv::Ref sensors_filtered, kavio_obs;
    // process_sim_sensors answers a pair: the filtered sensors and the observation given to
    // controllers and process_action.
    kv::unpack_into(sensed, sensors_filtered, kavio_obs);

    kv::Ref skill = skill_of(self);
    // A controller skill with no controller set falls through to the model path, where the engine
    // load_onnx_model left None raises the RuntimeError below.
    if (kv::truthy(kv::call_method(skill, KV_ID(is_controller)))) {
        kv::Ref controller = kv::getattr(self, KV_ID(controller));
        if (!kv::is_none(controller)) {
            kv::Ref computing =
                kv::call_method(controller, KV_ID(compute_action), kavio_obs, previous_action);
            kv::Ref raw_action = co_await kv::await(std::move(computing));
            kv::Ref processed = co_await process_action_of(self, sim_sensors, kavio_obs,
                                                           raw_action, sim_action_mask, false);
            co_return as_teacher_dict(std::move(processed), return_as_teacher_dict);
        }
    }
    kv::Ref engine = kv::getattr(self, KV_ID(onnx_engine));
    if (kv::is_none(engine))
        kv::raisef(PyExc_RuntimeError, "ONNX model not loaded for skill %S",
                   kv::call_method(skill, KV_ID(get_name)).ptr());

    kv::Ref obs =
        kv::float32_observation(kv::getitem(sensors_filtered, KV_ID(observation)), engine);
    kv::Ref action_mask = kv::none();
    // A missing key and a None value both leave the model without a mask; -1 from the containment
    // test means an exception is already set.
    int has_mask = PySequence_Contains(sensors_filtered.ptr(), KV_ID(action_mask));
    if (has_mask < 0)
        kv::throw_error();
    if (has_mask) {
        kv::Ref given = kv::getitem(sensors_filtered, KV_ID(action_mask));
        if (!kv::is_none(given))
            action_mask = kv::ClassMaskOps(mod_attr(KV_ID(BaseSkillProcessor)), kv::mask_ops())
                              .format_for_onnx(given);
    }

    kv::Ref dist = kv::action_dist_inputs(engine, obs, action_mask);
    kv::Ref flat = dist;
    bool batched;
    // Arrays are tested in C; other objects by comparing their ndim with 1 in Python. Example:
    // shape (1, 12) is batched and its first row is used, shape (12,) is used whole.
    if (PyArray_Check(dist.ptr())) {
        batched = PyArray_NDIM(kv::as_array(dist)) > 1;
    } else {
        kv::Ref one = kv::check(PyLong_FromLong(1));
        int r = PyObject_RichCompareBool(kv::getattr(dist, KV_ID(ndim)).ptr(), one.ptr(), Py_GT);
        if (r < 0)
            kv::throw_error();
        batched = r != 0;
    }
    if (!kv::is_none(action_mask))
        flat = mask_logits(dist, action_mask, batched);
    else if (batched)
        flat = kv::getitem(dist, nb::int_(0));

    kv::Ref vector = kv::call_method(mod_attr(KV_ID(space_utils)), KV_ID(make_np_array), flat);
    kv::Ref action_space = kv::getattr(self, KV_ID(action_space));
    kv::Ref decoded;
    try {
        decoded = kv::call_method(self, KV_ID(_decode_action_dist_inputs), vector, action_space);
    } catch (nb::python_error &e) {
        // For an ordinary error the output is checked against the space first; the decoding's own
        // exception is then rethrown unchanged.
        if (kv::is_ordinary(e))
            check_failed_decode(engine, skill, action_space, vector);
        throw;
    }
    kv::Ref raw_action, consumed;
    // decoded is (action, offset just past the consumed block), which check_consumed compares with
    // the vector.
    kv::unpack_into(decoded, raw_action, consumed);
    check_consumed(engine, skill, action_space, vector, consumed);
    // The empty test skips the lookup when nothing is watched.
    if (!watches().empty() && watches().contains(engine.ptr()))
        watch_step(engine, skill, vector);
    kv::Ref processed = co_await process_action_of(self, sim_sensors, kavio_obs, raw_action,
                                                   sim_action_mask, true);
    co_return as_teacher_dict(std::move(processed), return_as_teacher_dict);
}

kv::Params P_execute{"_execute",
                     {"sim_sensors", "sim_action_mask=None", "explore=False", "is_coordinated=False",
                      "previous_action=None", "return_as_teacher_dict=False"}};
Coro execute(nb::handle self, const Args &a) {
    // Positions map to the P_execute names: 0 sensors, 1 mask, 4 previous action, 5 the
    // teacher-dict flag defaulting to false.
    return execute_body(nb::borrow(self), a.get(0), a.get(1), a.get(4), a.flag(5, false));
}
kv::Operation op_execute{P_execute, &kv::start_operation<execute>};

} // namespace

KV_MODULE(dremun, m) {
    kv::init_module(m, "kavio_inference.dremun");
    // Shared by dremun's files and imported only once per process, even if this body runs again.
    if (!numpy_prod)
        numpy_prod = kv::import_from("numpy", "prod").release().ptr();

    nb::object base = kv::import_from("kavio_inference.corvel", "BaseSkillProcessor");
    kv::bind(m, "BaseSkillProcessor", base);
    nb::object engine_cls = kv::import_from("kavio_inference.sorvat", "ONNXInferenceEngine");
    kv::bind(m, "ONNXInferenceEngine", engine_cls);
    kv::remember_own_engine(engine_cls);
    kv::bind(m, "space_utils", kv::import_from("kavio_core.utils", "space_utils"));
    kv::bind(m, "ensure_cls_is_initialized",
             kv::import_from("kavio_core.decorators.ensure_is_initialized", "ensure_cls_is_initialized"));

    kv::add_functions(
        m, {kv::def<P_space_type_name, space_type_name>(
                "The name of the space's own class, without module path.", kv::Kind::function),
            kv::def<P_action_layout, action_layout>(
                "The layout of the flat action-distribution inputs for `action_space`: "
                "(blocks, length), a block (kind, offset, length, space) per leaf space in the "
                "decoding's order (a box: its means, then its log stds). A space the decoding "
                "does not know takes whatever remains: its block's length is None, the walk "
                "stops there and the total length is None too.",
                kv::Kind::function),
            kv::def<P_candidates, model_candidates_of>(
                "The paths the processor tries, in order, when it loads the model of `skill`; "
                "None when the skill has no checkpoint.",
                kv::Kind::function)});
    // Taken right after add_functions, so it holds the function as bound here, before any later
    // assignment to the module attribute.
    original_space_type_name = kv::getattr(m, KV_ID(_space_type_name)).release().ptr();

    kv::bind(m, "os", kv::import("os"));
    nb::object cls = kv::make_class(
        m, "ONNXSkillProcessor", nb::make_tuple(base),
        "Skill processor for plain skills and controllers that are not selectors: it opens "
        "the skill's ONNX model and turns each step's observation into an action.",
        {
            kv::def<P_ctor, construct>(),
            kv::async_op<op_init>(),
            kv::def<P_load, load_onnx_model>(),
            kv::def<P_decode, decode>(
                "Decode the flat action-distribution inputs from `offset` into an action of "
                "`action_space`; returns (action, offset just past the block consumed)."),
            kv::async_op<op_execute>(),
        });
    // A reference of its own to the class as made; the module's name is bound to what
    // ensure_cls_is_initialized returns for it.
    skill_cls = cls.inc_ref().ptr();
    kv::publish_operations(m, {&op_execute});
    kv::bind(m, "ONNXSkillProcessor",
             kv::call(kv::getattr(m, KV_ID(ensure_cls_is_initialized)), cls));

    // Only a fully loaded module becomes the one operations look names up in.
    module = m.ptr();
    // The reference taken here is never released, which keeps the stored pointer valid.
    Py_INCREF(module);
}
