// corvel's class-level mask operations (the bodies of
// BaseSkillProcessor._format_action_mask_for_onnx, _format_action_mask_for_combine
// and _align_mask_length) and the processor's way to reach them on the class.
#pragma once

#include "kv.h"

namespace corvel {

extern PyObject *module;  // corvel itself, set once its bindings are done

nb::object format_for_onnx(nb::handle mask);
nb::object format_for_combine(nb::handle mask);
nb::object align_mask_length(nb::handle mask, Py_ssize_t target_size);

// The same operations as read on the class BaseSkillProcessor at each use, so
// that a patch on the class takes effect (our own while they are unpatched).
nb::object class_format_for_onnx(nb::handle mask);
nb::object class_format_for_combine(nb::handle mask);
nb::object class_align_mask_length(nb::handle mask, Py_ssize_t target_size);

// The number of entries of a mask once flattened.
Py_ssize_t mask_size(nb::handle mask);

// Records the class's operations as defined and publishes them to the other
// processor modules as corvel's `_mask_ops`.
void publish_mask_ops(nb::handle module, nb::handle cls);

} // namespace corvel
