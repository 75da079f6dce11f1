// What the skill processors share: their skill, model files and inputs.
#pragma once

#include "pyutil.h"

namespace kv {

// The processor's skill: `self.context.skill`, read afresh.
inline nb::object skill_of(nb::handle self) {
    return getattr(getattr(self, KV_ID(context)), KV_ID(skill));
}

// The session class as the module loaded it. An engine of exactly this class
// whose `get_action_dist_inputs` and `infer` are still the class's own copies
// the observation itself before a run.
void remember_own_engine(nb::handle cls);

// What sorvat publishes (`_engine_runs`) for running its engines from C++.
struct EngineRuns {
    // get_action_dist_inputs of an engine that is ours; new reference, or
    // null with the Python error set.
    PyObject *(*action_dist_inputs)(PyObject *engine, PyObject *observation,
                                    PyObject *action_mask) noexcept;
};
inline constexpr const char *engine_runs_capsule = "kavio_inference.sorvat._engine_runs";

// engine.get_action_dist_inputs(observation, action_mask): for our own engine
// (see remember_own_engine) straight into sorvat's compiled run, which takes
// the same steps (the lock, the run, the output look-up, the messages);
// otherwise the call.
nb::object action_dist_inputs(nb::handle engine, nb::handle observation, nb::handle action_mask);

// np.array(obs, dtype=float32), a new array for `engine` to run on; a
// dictionary gives its values in its own order. Our own engine (see
// remember_own_engine) is handed a float32 array as it is, since it copies
// anyway: no other engine ever receives the caller's array.
nb::object float32_observation(nb::handle obs, nb::handle engine);

// os.path.exists, through the module's `os` attribute.
bool path_exists(nb::handle module, nb::handle path);

// os.path.join(checkpoint_uri, *parts) through the module's `os` attribute:
// where a skill's model may lie. The parts come from the skill's name, which
// may hold sub-directories but must not lead out of the checkpoint directory:
// an absolute name, or `..` components climbing above it, are refused with
// ValueError before anything looks at the path. The path is judged as
// written, without following links, so checkpoints whose models link into a
// shared store still work.
nb::object model_path(nb::handle module, nb::handle skill_name, nb::handle checkpoint_uri,
                      std::initializer_list<nb::handle> parts);

// The model files a processor tries for its skill, in order:
// <checkpoint>/<name>.onnx, <checkpoint>/<name>/<name>.onnx, then, when
// `also_under` is given, <checkpoint>/<also_under>/<name>.onnx; each built by
// model_path before any is looked at. `paths` is a list, or None when the
// skill has no checkpoint (and `name` is then not read).
struct ModelCandidates {
    nb::object name;
    nb::object paths;
};
ModelCandidates model_candidates(nb::handle module, nb::handle skill,
                                 const char *also_under = nullptr);

// The first of the candidates that exists; otherwise logs why there is no
// model (no checkpoint, or none found: named at the last candidate) and
// answers an empty object.
nb::object find_model(nb::handle module, nb::handle skill, const ModelCandidates &candidates);

// Log formats (%S: the skill name, then the error or the path).
struct ModelMessages {
    const char *prepare_failed;
    const char *loaded;
    const char *load_failed;
};

// Gives the model at `onnx_path` an action-mask input when it has none (a
// failure there is logged and the file used as it is), then opens it with
// the module's `ONNXInferenceEngine` (a failure is logged and re-raised).
nb::object prepare_and_open(nb::handle module, nb::handle skill, nb::handle name,
                            nb::handle onnx_path, const ModelMessages &messages);

// Where the model contract is explained; warnings about a model point there.
inline constexpr const char *model_guide = "docs/model_guide.md";

// True the first time `key` (a model's engine) is offered to `seen`, a weak
// set created on first use (so a collected engine is forgotten); false
// afterwards, and for a key that cannot be remembered, so that a warning about
// a model is written once and never repeated run after run.
bool first_time(PyObject *&seen, nb::handle key);

} // namespace kv
