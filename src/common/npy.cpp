/*
 * Imports NumPy's C API table once, defining it in this translation unit.
 */
#define KV_NUMPY_IMPORT
#include "npy.h"

namespace kv {

void init_numpy() {
    if (PyArray_API)
        return;
    if (_import_array() < 0)
        throw_error();
}

} // namespace kv
