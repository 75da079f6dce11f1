// The action decoding of kavio_inference.dremun: a model's flat
// action-distribution vector read as an action of the skill's action space,
// and the layout of that vector. The numeric kernels it runs are in
// decode_core.h; the processor (dremun.cpp) and the checks on each step's
// vector (checks.cpp) use what is declared here.
#pragma once

#include "kv.h"
#include "npy.h"

#include "decode_core.h"

#include <string_view>
#include <vector>

namespace dremun {

// The dremun module, set by its init once every binding is made; the
// decoding looks `_space_type_name` and `logger` up on it at each use.
extern PyObject *module;
// numpy.prod, for shapes that are not plain integers; imported at load.
extern PyObject *numpy_prod;
// The module's `_space_type_name` as defined (recorded at load): while the
// attribute is still this function, the decoding names a space's kind itself.
extern PyObject *original_space_type_name;

// ----------------------------------------------------- exposed operations

// dremun._space_type_name(action_space): the class name the decoding
// dispatches on.
extern kv::Params P_space_type_name;
nb::object space_type_name(nb::handle, const kv::Args &a);

// ONNXSkillProcessor._decode_action_dist_inputs(action_dist_inputs,
// action_space, offset=0) -> (action, offset just past the block consumed).
extern kv::Params P_decode;
nb::object decode(nb::handle self, const kv::Args &a);

// dremun._action_layout(action_space) -> (blocks, length).
extern kv::Params P_action_layout;
nb::object action_layout(nb::handle, const kv::Args &a);

// ------------------------------------------------------------ the vector

// The model output as a one-dimensional float32 or float64 array. Arrays of
// those types are read in place whatever their strides; anything else is
// converted once to float64 (float32 only changes byte order).
nb::object as_vector(nb::handle x);

// Where the vector's elements are, taken right before they are read (after
// every call into the host that could have changed the array).
struct Span {
    const char *data;
    Py_ssize_t length;
    Py_ssize_t stride;
    bool is_double;
};

Span span_of(nb::handle vec);

// Calls `f` with the span as a Strided<double> or Strided<float>.
template <typename F>
decltype(auto) visit(const Span &s, F &&f) {
    if (s.is_double)
        return f(Strided<double>{s.data, s.stride});
    return f(Strided<float>{s.data, s.stride});
}

template <typename T>
T *data_of(nb::handle arr) {
    return static_cast<T *>(PyArray_DATA(kv::as_array(arr)));
}

// The kind as text; a name that is not text matches no space class.
std::string_view kind_text(nb::handle name);

// ------------------------------------------------------------ the layout
//
// Where each leaf space's block lies in the flat vector, by the decoding's
// table and in its order. The length checks, the box-means watch and the
// tools (through `_action_layout`) all read it from here.

struct Block {
    nb::object kind;  // the class name the decoding dispatches on
    nb::object space;
    Py_ssize_t offset;
    Py_ssize_t length;  // -1: whatever remains
};

struct Layout {
    std::vector<Block> blocks;
    Py_ssize_t length = 0;  // -1 once a block takes whatever remains
};

Layout layout_of(nb::handle space);

} // namespace dremun
