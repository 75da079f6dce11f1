// NumPy's C API, imported once per module (each module keeps its own table).
#pragma once

#include "pyutil.h"

#define PY_ARRAY_UNIQUE_SYMBOL kavio_numpy_api
#ifndef KV_NUMPY_IMPORT
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include <cstring>

namespace kv {

void init_numpy();

inline PyArrayObject *as_array(nb::handle h) { return reinterpret_cast<PyArrayObject *>(h.ptr()); }

// A new, uninitialised 1-d array of `n` elements of `typenum`.
inline nb::object new_vector(npy_intp n, int typenum) {
    return check(PyArray_SimpleNew(1, &n, typenum));
}

// A fresh copy of `buffer`, an array of our own making (C-contiguous, aligned,
// native byte order, a built-in number type): the array PyArray_NewCopy
// gives, without its general conversion machinery.
inline nb::object copy_of_buffer(nb::handle buffer) {
    PyArrayObject *a = as_array(buffer);
    nb::object out = check(PyArray_SimpleNew(PyArray_NDIM(a), PyArray_DIMS(a), PyArray_TYPE(a)));
    std::memcpy(PyArray_DATA(as_array(out)), PyArray_DATA(a), static_cast<size_t>(PyArray_NBYTES(a)));
    return out;
}

} // namespace kv
