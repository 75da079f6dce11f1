// NumPy's C API, imported once per module (each module keeps its own table).
#pragma once

#include "pyutil.h"

#define PY_ARRAY_UNIQUE_SYMBOL kavio_numpy_api
#ifndef KV_NUMPY_IMPORT
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace kv {

void init_numpy();

inline PyArrayObject *as_array(nb::handle h) { return reinterpret_cast<PyArrayObject *>(h.ptr()); }

// A new, uninitialised 1-d array of `n` elements of `typenum`.
inline nb::object new_vector(npy_intp n, int typenum) {
    return check(PyArray_SimpleNew(1, &n, typenum));
}

} // namespace kv
