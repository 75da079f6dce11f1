// The selector's choice of a child from its model's output (kavio_inference
// .tilmar): the output and mask as NumPy arrays handed to the kernels of
// choice_core.h, or NumPy's own steps where those cannot be sure.
#pragma once

#include "kv.h"
#include "npy.h"

namespace tilmar {

// The tilmar module, set by its init once every binding is made; the choice
// looks `np` up on it at each use.
extern PyObject *module;

// The choice for the common output, a plain float32 or float64 array of shape
// (n,) or (k, n) (its first row) with a float64 mask or None; -1 when it does
// not apply or NumPy could answer otherwise.
npy_intp fast_choice(nb::handle out, nb::handle action_mask);

// The choice step by step with NumPy, on the output as the engine gave it:
// a Python int.
nb::object numpy_choice(nb::handle out, nb::handle action_mask);

} // namespace tilmar
