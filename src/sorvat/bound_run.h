// What kavio_inference.sorvat remembers per engine and its bound runs: the
// facts a run needs about a session's inputs, worked out once and kept per
// engine, and the run on buffers prepared once, taken wherever nobody can tell
// it from the session's own `run`: through a second session made with ONNX
// Runtime's C API where it can be had (capi_run.h), else through an I/O
// binding. The engine class (sorvat.cpp) runs every other way itself.
#pragma once

#include "kv.h"
#include "npy.h"

#include <memory>
#include <vector>

namespace sorvat {

namespace capi {
struct ModelFile;  // capi_run.h
}

// The sorvat module, set by its init once every binding is made; `ort` is
// looked up on it at each use.
extern PyObject *module;

// At module load: makes the callback that forgets the facts of a collected
// engine.
void init_facts();

// ---------------------------------------------------------- declared shapes

// A declared input or output shape, as the runtime reports it.
struct Shape {
    nb::object reported;  // e.g. [1, 4] or ['batch', 4]
    nb::object as_tuple;  // tuple(reported)
    bool fixed = false;   // every dimension a plain non-negative int
    std::vector<npy_intp> dims;        // when fixed
    npy_intp size = 1;                 // when fixed: the product of dims
    std::vector<Py_ssize_t> unfixed;  // positions in as_tuple of the other dimensions
};

// The shape an input or output entry of the session (get_inputs()[k],
// get_outputs()[k]) declares. Every reading of a declared shape goes
// through here.
Shape shape_of(nb::handle meta);

// The shape the session's k-th input declares.
Shape declared_shape(nb::handle session, Py_ssize_t k);

// True when `name.lower()` contains `needle`.
bool lower_contains(nb::handle name, PyObject *needle);

// ------------------------------------------------------------ per-engine facts
//
// A session's inputs are fixed once it is loaded, so the facts a run needs
// (declared shapes, which input takes the observation and which the masks) are
// worked out on first use and remembered. They are keyed on the identity of
// the session object and of the name list (and its items), so an engine whose
// `session` or `input_names` is replaced works the facts out afresh. Each fact
// is filled lazily at the step that first needs it, so errors surface at the
// same step, with the same exception, as when nothing is remembered.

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

struct Bound;  // a session's binding and its buffers (bound_run.cpp)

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
    std::shared_ptr<capi::ModelFile> model_file;  // the bytes it read, for a C API session
    bool bound_tried = false;
    std::shared_ptr<Bound> bound;  // null: runs go through session.run
};

// The facts of the engine `self` for `session`, fresh when the session is
// another than the one they were worked out for.
std::shared_ptr<Facts> facts_for(nb::handle self, nb::handle session);

// The facts for the input names `names`, fresh when the list or its items
// changed.
std::shared_ptr<NameFacts> name_facts(Facts &facts, nb::handle names);

// The input that takes the observation: the first whose name holds
// "observation" (in any case), else the first input.
void choose_obs_name(NameFacts &nf, nb::handle input_names);

// ---------------------------------------------------------------------- runs

// Plain arrays of real numbers are converted through the C API; anything else
// (array subclasses, other dtypes, array look-alikes) goes through its own
// `ndim`, `reshape` and `astype`, as the host would call them.
bool plain_real_array(nb::handle o);

// feed[name] = value.
void feed_item(nb::handle feed, nb::handle name, nb::handle value);

// The i-th output name mapped to the i-th array the run returned.
nb::object outputs_by_name(nb::handle output_names, nb::handle outputs);

// What a run hands back: the outputs by name, or, where the caller asked for
// the action-distribution inputs alone and the model has an output of that
// name, that output's array by itself (`lone`), what the mapping would hold.
struct RunOutputs {
    nb::object value;
    bool lone = false;
};

// The outputs of a bound run when one may be taken; otherwise an invalid
// value, and the caller runs the session's `run` (counted here as such for
// `_run_paths()`). `dist_alone` asks for the action-distribution inputs alone.
RunOutputs try_bound_run(nb::handle self, nb::handle session, nb::handle lock, Facts &facts,
                         nb::handle observation, nb::handle action_mask, bool dist_alone);

} // namespace sorvat
