// The selector's choice of a child (see choice.h): the arrays' memory handed
// to the kernels of choice_core.h, and NumPy's steps where those are not sure.
#include "choice.h"
#include "choice_core.h"

namespace tilmar {

namespace {

// Reduces a Python rich comparison to a bool; a failing comparison (-1) raises the pending Python
// error through kv::throw_error instead of reading as false.
bool compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0)
        kv::throw_error();
    return r != 0;
}

// Looks the name up on the tilmar module at each call, so `module` must already be set by the
// module's init.
nb::object mod_attr(PyObject *name) { return kv::module_attr(module, name); }

} // namespace

npy_intp fast_choice(nb::handle out, nb::handle action_mask) {
    // Any -1 means this path declines and gives no answer; only exact ndarrays are read directly.
    if (!PyArray_CheckExact(out.ptr()))
        return -1;
    PyArrayObject *a = kv::as_array(out);
    int nd = PyArray_NDIM(a);
    int type = PyArray_TYPE(a);
    if ((nd != 1 && nd != 2) || (type != NPY_FLOAT32 && type != NPY_FLOAT64) ||
        !PyArray_ISALIGNED(a) || !PyArray_ISNOTSWAPPED(a))
        return -1;
    npy_intp n = PyArray_DIM(a, nd - 1);
    // An empty row or zero rows makes NumPy's own steps raise, so those errors are left to NumPy.
    if (n == 0 || PyArray_DIM(a, 0) == 0)
        return -1;  // NumPy's errors
    const double *mask = nullptr;
    npy_intp mask_size = 0;
    if (!kv::is_none(action_mask)) {
        if (!PyArray_CheckExact(action_mask.ptr()))
            return -1;
        PyArrayObject *m = kv::as_array(action_mask);
        // The kernel reads the mask as one flat run of doubles, so it must be C-contiguous native
        // float64; its whole size is passed, not just the row's share.
        if (PyArray_TYPE(m) != NPY_FLOAT64 || !PyArray_IS_C_CONTIGUOUS(m) ||
            !PyArray_ISALIGNED(m) || !PyArray_ISNOTSWAPPED(m))
            return -1;
        mask = static_cast<const double *>(PyArray_DATA(m));
        mask_size = PyArray_SIZE(m);
    }
    // (k, n): the first row.
    const char *base = PyArray_BYTES(a);
    // For a (k, n) array the data start is row 0, so stepping n times by the last axis' stride
    // walks the first row.
    npy_intp stride = PyArray_STRIDE(a, nd - 1);
    return type == NPY_FLOAT32 ? certain_choice<float>(base, stride, n, mask, mask_size)
                               : certain_choice<double>(base, stride, n, mask, mask_size);
}

// The choice step by step with NumPy, on the output as the engine gave it.
nb::object numpy_choice(nb::handle out, nb::handle action_mask) {
    nb::object np = mod_attr(KV_ID(np));
    nb::object zero = kv::check(PyLong_FromLong(0));
    nb::object one = kv::check(PyLong_FromLong(1));
    nb::object logits = nb::borrow(out);
    // More than one dimension takes out[0], the same first row the fast path reads.
    if (compare(kv::getattr(out, KV_ID(ndim)), one, Py_GT))
        logits = kv::getitem(out, zero);
    if (!kv::is_none(action_mask)) {
        nb::object flat_mask = kv::call_method(kv::call_method(action_mask, KV_ID(ravel)),
                                               KV_ID(astype), kv::getattr(np, KV_ID(float32)));
        // The mask is applied only when its flat length equals the row's; otherwise the logits
        // stay as given, as in certain_choice.
        if (compare(kv::getitem(kv::getattr(flat_mask, KV_ID(shape)), zero),
                    kv::getitem(kv::getattr(logits, KV_ID(shape)), zero), Py_EQ)) {
            nb::object allowed = kv::check(PyObject_RichCompare(flat_mask.ptr(), zero.ptr(), Py_GT));
            nb::object float_min = kv::check(PyFloat_FromDouble(forbidden_logit));
            logits = kv::call(kv::getattr(np, KV_ID(where)), allowed, logits, float_min);
        }
    }
    nb::object top = kv::call(kv::getattr(np, KV_ID(max)), logits);
    // Subtracting the maximum keeps exp from overflowing: logits [2, 1] become [0, -1], exp gives
    // [1, 0.368], probabilities about [0.731, 0.269], argmax 0.
    nb::object shifted = kv::call(kv::getattr(np, KV_ID(subtract)), logits, top);
    nb::object exp_logits = kv::call(kv::getattr(np, KV_ID(exp)), shifted);
    nb::object total = kv::call(kv::getattr(np, KV_ID(sum)), exp_logits);
    nb::object probs = kv::call(kv::getattr(np, KV_ID(true_divide)), exp_logits, total);
    nb::object choice = kv::call(kv::getattr(np, KV_ID(argmax)), probs);
    // Converts the NumPy integer result to a Python int.
    return kv::check(PyNumber_Long(choice.ptr()));
}

} // namespace tilmar
