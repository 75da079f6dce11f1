#include "mask_format.h"
#include "mask_ops.h"
#include "npy.h"

#include <type_traits>

namespace corvel {

// ------------------------------------------------------------------ action masks
//
// Masks are flattened depth-first and combined as int8 vectors; the model gets
// float64. These helpers are what the class-level operations expose;
// compute_action_mask and the recursion reach them through the class
// BaseSkillProcessor, never through the instance, so a subclass redefining one
// does not change how the base combines masks.

// Guards the recursion over nested masks: a structure that contains itself
// raises RecursionError instead of exhausting the C stack.
class RecursionGuard {
public:
    RecursionGuard() {
        if (Py_EnterRecursiveCall(" while flattening an action mask"))
            kv::throw_error();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

nb::object numpy_type(int typenum) {
    PyArray_Descr *descr = PyArray_DescrFromType(typenum);
    if (!descr)
        kv::throw_error();
    nb::object d = nb::steal(reinterpret_cast<PyObject *>(descr));
    return nb::borrow(reinterpret_cast<PyObject *>(descr->typeobj));
}

// Masks are short: the common ones are converted by plain loops over their
// entries. `convert` writes the entries of `a` (C-contiguous, aligned, native
// order, of an integer or bool type, or a float type into a float `To`) into
// `out` as NumPy's own cast does (bool as 0 or 1, integers by the C
// conversion), and answers false, writing nothing, for any other array.
template <typename To>
bool convert(PyArrayObject *a, To *out) {
    if (!PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISALIGNED(a) || !PyArray_ISNOTSWAPPED(a))
        return false;
    npy_intp n = PyArray_SIZE(a);
    const void *data = PyArray_DATA(a);
    auto loop = [&]<typename From>(const From *src) {
        for (npy_intp i = 0; i < n; ++i)
            out[i] = static_cast<To>(src[i]);
        return true;
    };
    switch (PyArray_TYPE(a)) {
    case NPY_BOOL: {
        const auto *src = static_cast<const npy_bool *>(data);
        for (npy_intp i = 0; i < n; ++i)
            out[i] = static_cast<To>(src[i] != 0);
        return true;
    }
    case NPY_INT8: return loop(static_cast<const npy_int8 *>(data));
    case NPY_UINT8: return loop(static_cast<const npy_uint8 *>(data));
    case NPY_INT16: return loop(static_cast<const npy_int16 *>(data));
    case NPY_INT32: return loop(static_cast<const npy_int32 *>(data));
    case NPY_INT64: return loop(static_cast<const npy_int64 *>(data));
    case NPY_FLOAT32:
        // Into an integer type NumPy warns of values it cannot convert: its own cast then.
        if constexpr (std::is_floating_point_v<To>)
            return loop(static_cast<const float *>(data));
        return false;
    default: return false;
    }
}

// `arr.astype(float64, copy=False)` for an array: the array itself when it
// already is float64.
nb::object astype_float64(nb::handle arr) {
    if (!PyArray_CheckExact(arr.ptr()))  // a subclass keeps its own astype
        return kv::call_method_kw(arr, KV_ID(astype), {numpy_type(NPY_FLOAT64), Py_False},
                                  KV_KWNAMES("copy"));
    PyArrayObject *a = kv::as_array(arr);
    if (PyArray_TYPE(a) != NPY_FLOAT64 && PyArray_IS_C_CONTIGUOUS(a)) {
        nb::object out = kv::check(PyArray_SimpleNew(PyArray_NDIM(a), PyArray_DIMS(a), NPY_FLOAT64));
        if (convert(a, static_cast<double *>(PyArray_DATA(kv::as_array(out)))))
            return out;
    }
    PyArray_Descr *f64 = PyArray_DescrFromType(NPY_FLOAT64);
    if (!f64)
        kv::throw_error();
    if (PyArray_EquivTypes(PyArray_DESCR(a), f64)) {
        Py_DECREF(f64);
        return nb::borrow(arr);
    }
    nb::object out = kv::check(PyArray_NewLikeArray(a, NPY_KEEPORDER, f64, 0));  // steals f64
    if (PyArray_CopyInto(kv::as_array(out), a) < 0)
        kv::throw_error();
    return out;
}


// The class-level operations are called on BaseSkillProcessor itself: the
// class attribute is read at each use (so a patch on the class takes effect),
// and while it is still the original the C++ version runs directly. The same
// table serves the other processor modules (kv::MaskOps, `_mask_ops`).
template <typename F, typename... A>
PyObject *capi(F f, A... args) noexcept {
    try {
        return f(args...).release().ptr();
    } catch (...) {
        kv::set_error_from_current();
        return nullptr;
    }
}
PyObject *capi_format_for_onnx(PyObject *mask) noexcept { return capi(format_for_onnx, nb::handle(mask)); }
PyObject *capi_format_for_combine(PyObject *mask) noexcept {
    return capi(format_for_combine, nb::handle(mask));
}
PyObject *capi_align_mask_length(PyObject *mask, Py_ssize_t n) noexcept {
    return capi(align_mask_length, nb::handle(mask), n);
}
kv::MaskOps mask_ops_table{};

// The class the class-level operations are looked up on, read at each use.
kv::ClassMaskOps class_ops() { return {kv::module_attr(module, KV_ID(BaseSkillProcessor)), mask_ops_table}; }

nb::object class_format_for_onnx(nb::handle mask) {
    return class_ops().format_for_onnx(mask);
}

nb::object class_format_for_combine(nb::handle mask) {
    return class_ops().format_for_combine(mask);
}

nb::object class_align_mask_length(nb::handle mask, Py_ssize_t target_size) {
    return class_ops().align_mask_length(mask, kv::check(PyLong_FromSsize_t(target_size)));
}

// Formats one part of a structured mask into `parts`.
void add_part(nb::handle parts, nb::handle value) {
    nb::object part = class_format_for_onnx(value);
    if (PyList_Append(parts.ptr(), part.ptr()) < 0)
        kv::throw_error();
}

// The parts joined along their first axis; NumPy reports parts that cannot be
// joined (None, different dimensionality) with its own error.
nb::object join_parts(nb::handle parts) {
    if (PyList_GET_SIZE(parts.ptr()) == 0)
        return kv::new_vector(0, NPY_FLOAT64);
    return astype_float64(kv::check(PyArray_Concatenate(parts.ptr(), 0)));
}

nb::object format_for_onnx(nb::handle mask) {
    PyObject *m = mask.ptr();
    if (m == Py_None)
        return kv::none();
    if (PyArray_Check(m))
        return astype_float64(mask);  // keeps its shape: the model takes it as is

    if (PyDict_Check(m)) {
        RecursionGuard guard;
        nb::object parts = kv::check(PyList_New(0));
        // Through the values iterator, in the mapping's own order (a subclass's
        // too): formatting a part may run Python code that changes the
        // dictionary, which the iterator reports as iterating it in Python does.
        nb::object iter = kv::check(PyObject_GetIter(kv::call_method(mask, KV_ID(values)).ptr()));
        while (PyObject *raw = PyIter_Next(iter.ptr()))
            add_part(parts, nb::steal(raw));
        if (PyErr_Occurred())
            kv::throw_error();
        return join_parts(parts);
    }

    if (PyList_Check(m) || PyTuple_Check(m)) {
        RecursionGuard guard;
        nb::object parts = kv::check(PyList_New(0));
        if (PyList_CheckExact(m)) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(m); ++i)
                add_part(parts, nb::borrow(PyList_GET_ITEM(m, i)));
        } else if (PyTuple_CheckExact(m)) {
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(m); ++i)
                add_part(parts, nb::borrow(PyTuple_GET_ITEM(m, i)));
        } else {
            nb::object iter = kv::check(PyObject_GetIter(m));
            while (PyObject *raw = PyIter_Next(iter.ptr()))
                add_part(parts, nb::steal(raw));
            if (PyErr_Occurred())
                kv::throw_error();
        }
        return join_parts(parts);
    }

    // Scalars and anything else NumPy can read as float64, at least 1-d.
    PyArray_Descr *f64 = PyArray_DescrFromType(NPY_FLOAT64);
    if (!f64)
        kv::throw_error();
    nb::object arr = kv::check(
        PyArray_FromAny(m, f64, 0, 0, NPY_ARRAY_FORCECAST | NPY_ARRAY_ENSUREARRAY, nullptr));
    if (PyArray_NDIM(kv::as_array(arr)) == 0) {
        npy_intp one = 1;
        PyArray_Dims dims{&one, 1};
        arr = kv::check(PyArray_Newshape(kv::as_array(arr), &dims, NPY_CORDER));
    }
    return arr;
}

// A new flat int8 vector of `arr`'s entries in row-major order (a float entry
// is truncated towards zero).
nb::object flat_int8(nb::handle arr) {
    PyArrayObject *a = kv::as_array(arr);
    nb::object out = kv::new_vector(PyArray_SIZE(a), NPY_INT8);
    if (convert(a, static_cast<npy_int8 *>(PyArray_DATA(kv::as_array(out)))))
        return out;
    if (PyArray_CopyAnyInto(kv::as_array(out), a) < 0)
        kv::throw_error();
    return out;
}

nb::object format_for_combine(nb::handle mask) {
    nb::object op = kv::getattr(kv::module_attr(module, KV_ID(BaseSkillProcessor)), KV_ID(_format_action_mask_for_onnx));
    bool own = kv::still_original(op, mask_ops_table.original_onnx);
    // With our own formatter, the common masks (bool or int8 arrays) reach
    // int8 exactly without the float64 round trip: one copy instead of two.
    if (own && PyArray_CheckExact(mask.ptr())) {
        int type = PyArray_TYPE(kv::as_array(mask));
        if (type == NPY_BOOL || type == NPY_INT8)
            return flat_int8(mask);
    }
    nb::object formatted = own ? format_for_onnx(mask) : kv::call(op, mask);
    if (kv::is_none(formatted))
        return kv::new_vector(0, NPY_INT8);
    if (!PyArray_CheckExact(formatted.ptr())) {  // a subclass keeps its own methods
        nb::object cast = kv::call_method(formatted, KV_ID(astype), numpy_type(NPY_INT8));
        nb::object minus_one = kv::check(PyLong_FromLong(-1));
        return kv::call_method(cast, KV_ID(reshape), minus_one);
    }
    return flat_int8(formatted);
}

// `mask.size`.
Py_ssize_t mask_size(nb::handle mask) {
    if (PyArray_Check(mask.ptr()))
        return PyArray_SIZE(kv::as_array(mask));
    Py_ssize_t n = PyNumber_AsSsize_t(kv::getattr(mask, KV_ID(size)).ptr(), PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred())
        kv::throw_error();
    return n;
}

nb::object align_mask_length(nb::handle mask, Py_ssize_t target_size) {
    Py_ssize_t size = mask_size(mask);
    if (size == target_size)
        return nb::borrow(mask);
    if (size > target_size) {
        nb::object stop = kv::check(PyLong_FromSsize_t(target_size));
        nb::object leading = kv::check(PySlice_New(nullptr, stop.ptr(), nullptr));
        return kv::getitem(mask, leading);
    }
    // Padded with ones: the entries the shorter mask does not cover are allowed.
    Py_ssize_t pad = target_size - size;
    if (PyArray_CheckExact(mask.ptr()) && PyArray_NDIM(kv::as_array(mask)) == 1 &&
        PyArray_TYPE(kv::as_array(mask)) == NPY_INT8) {
        PyArrayObject *a = kv::as_array(mask);
        nb::object out = kv::new_vector(target_size, NPY_INT8);
        auto *dst = static_cast<char *>(PyArray_DATA(kv::as_array(out)));
        const char *src = PyArray_BYTES(a);
        npy_intp stride = PyArray_STRIDE(a, 0);
        if (stride == 1) {
            std::memcpy(dst, src, static_cast<size_t>(size));
        } else {
            for (Py_ssize_t i = 0; i < size; ++i)
                dst[i] = src[i * stride];
        }
        std::memset(dst + size, 1, static_cast<size_t>(pad));
        return out;
    }
    nb::object padding = kv::new_vector(pad, NPY_INT8);
    std::memset(PyArray_DATA(kv::as_array(padding)), 1, static_cast<size_t>(pad));
    nb::object parts = kv::check(PyTuple_Pack(2, mask.ptr(), padding.ptr()));
    return kv::check(PyArray_Concatenate(parts.ptr(), 0));
}

void publish_mask_ops(nb::handle m, nb::handle cls) {
    mask_ops_table = {capi_format_for_onnx, capi_format_for_combine, capi_align_mask_length,
                      kv::getattr(cls, KV_ID(_format_action_mask_for_onnx)).release().ptr(),
                      kv::getattr(cls, KV_ID(_format_action_mask_for_combine)).release().ptr(),
                      kv::getattr(cls, KV_ID(_align_mask_length)).release().ptr()};
    kv::bind(m, "_mask_ops",
             kv::check(PyCapsule_New(&mask_ops_table, kv::mask_ops_capsule, nullptr)));
}

} // namespace corvel
