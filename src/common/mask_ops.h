// The class-level mask operations of BaseSkillProcessor, shared by corvel with
// the other processor modules through a capsule, so that they run without a
// Python call while the class attribute is still the original. The attribute
// is read at every use: a patch on the class takes effect at once.
#pragma once

#include "classdef.h"

namespace kv {

struct MaskOps {
    // New reference, or null with the Python error set.
    PyObject *(*format_for_onnx)(PyObject *mask);
    PyObject *(*format_for_combine)(PyObject *mask);
    PyObject *(*align_mask_length)(PyObject *mask, Py_ssize_t target_size);
    // The class attributes as defined.
    PyObject *original_onnx;
    PyObject *original_combine;
    PyObject *original_align;
};

inline constexpr const char *mask_ops_capsule = "kavio_inference.corvel._mask_ops";

// The operations behind `BaseSkillProcessor` (the class the caller uses, read
// afresh by the caller); `ops` is corvel's table.
class ClassMaskOps {
public:
    ClassMaskOps(nb::object base, const MaskOps &ops) : base_(std::move(base)), ops_(ops) {}

    nb::object format_for_onnx(nb::handle mask) const {
        nb::object op = getattr(base_, KV_ID(_format_action_mask_for_onnx));
        return still_original(op, ops_.original_onnx) ? check(ops_.format_for_onnx(mask.ptr()))
                                                      : call(op, mask);
    }
    nb::object format_for_combine(nb::handle mask) const {
        nb::object op = getattr(base_, KV_ID(_format_action_mask_for_combine));
        return still_original(op, ops_.original_combine)
                   ? check(ops_.format_for_combine(mask.ptr()))
                   : call(op, mask);
    }
    nb::object align_mask_length(nb::handle mask, nb::handle target_size) const {
        nb::object op = getattr(base_, KV_ID(_align_mask_length));
        if (still_original(op, ops_.original_align) && PyLong_CheckExact(target_size.ptr())) {
            Py_ssize_t n = PyLong_AsSsize_t(target_size.ptr());
            if (n != -1 || !PyErr_Occurred())
                return check(ops_.align_mask_length(mask.ptr(), n));
            PyErr_Clear();  // out of range: the operation itself says so
        }
        return call(op, mask, target_size);
    }

private:
    nb::object base_;
    const MaskOps &ops_;
};

// corvel's table (imports corvel on first use).
const MaskOps &mask_ops();

} // namespace kv
