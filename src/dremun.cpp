// kavio_inference.dremun: ONNXSkillProcessor, the processor of plain skills,
// and the decoding of a model's flat action-distribution output into an
// action of the skill's action space.
#include "kv.h"
#include "ops.h"
#include "mask_ops.h"
#include "models.h"
#include "npy.h"

#include "dremun/decode_core.h"

#include <array>
#include <memory>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using kv::Args;

PyObject *module = nullptr;     // this module; lives for the whole process
PyObject *numpy_prod = nullptr;  // numpy.prod, for shapes that are not plain integers

// ------------------------------------------------------------------ helpers


nb::object pair(nb::handle a, nb::handle b) { return kv::check(PyTuple_Pack(2, a.ptr(), b.ptr())); }

nb::object py_int(Py_ssize_t v) { return kv::check(PyLong_FromSsize_t(v)); }

// An index argument (offset, choice count, shape entry) as the host's slicing
// accepts it: anything with __index__; TypeError otherwise.
Py_ssize_t to_index(nb::handle o) {
    Py_ssize_t v = PyNumber_AsSsize_t(o.ptr(), PyExc_OverflowError);
    if (v == -1 && PyErr_Occurred())
        kv::throw_error();
    return v;
}

Py_ssize_t add(Py_ssize_t a, Py_ssize_t b) {
    Py_ssize_t r;
    if (__builtin_add_overflow(a, b, &r))
        kv::raise(PyExc_OverflowError, "action offset out of range");
    return r;
}

// -------------------------------------------------------------- input vector

// The model output as a one-dimensional float32 or float64 array. Arrays of
// those types are read in place whatever their strides; anything else is
// converted once to float64 (float32 only changes byte order).
nb::object as_vector(nb::handle x) {
    PyObject *o = x.ptr();
    int target = NPY_DOUBLE;
    if (PyArray_Check(o)) {
        PyArrayObject *a = kv::as_array(o);
        int t = PyArray_TYPE(a);
        if ((t == NPY_FLOAT || t == NPY_DOUBLE) && PyArray_ISNOTSWAPPED(a)) {
            if (PyArray_NDIM(a) != 1)
                kv::raisef(PyExc_ValueError,
                           "action_dist_inputs must be one-dimensional, got %d dimensions",
                           PyArray_NDIM(a));
            return nb::borrow(o);
        }
        if (t == NPY_FLOAT)
            target = NPY_FLOAT;
    }
    nb::object r = kv::check(PyArray_FromAny(o, PyArray_DescrFromType(target), 0, 0, 0, nullptr));
    if (PyArray_NDIM(kv::as_array(r)) != 1)
        kv::raisef(PyExc_ValueError, "action_dist_inputs must be one-dimensional, got %d dimensions",
                   PyArray_NDIM(kv::as_array(r)));
    return r;
}

// Where the vector's elements are, taken right before they are read (after
// every call into the host that could have changed the array).
struct Span {
    const char *data;
    Py_ssize_t length;
    Py_ssize_t stride;
    bool is_double;
};

Span span_of(nb::handle vec) {
    PyArrayObject *a = kv::as_array(vec);
    if (PyArray_NDIM(a) != 1)
        kv::raisef(PyExc_ValueError, "action_dist_inputs must be one-dimensional, got %d dimensions",
                   PyArray_NDIM(a));
    return {PyArray_BYTES(a), PyArray_DIM(a, 0), PyArray_STRIDE(a, 0), PyArray_TYPE(a) == NPY_DOUBLE};
}

template <typename F>
decltype(auto) visit(const Span &s, F &&f) {
    if (s.is_double)
        return f(dremun::Strided<double>{s.data, s.stride});
    return f(dremun::Strided<float>{s.data, s.stride});
}

// -------------------------------------------------------------------- shapes

// A space's `shape` as array dimensions. `parsed` is false for anything but
// an integer or a sequence of integers; such shapes go through the array
// library unchanged so that it accepts or refuses them.
struct Dims {
    std::array<npy_intp, NPY_MAXDIMS> d{};
    int nd = 0;
    bool parsed = false;
    Py_ssize_t size = 1;  // product of the entries

    // True when an array of `count` elements takes this shape directly.
    bool fits(Py_ssize_t count) const {
        if (!parsed)
            return false;
        for (int i = 0; i < nd; ++i)
            if (d[i] < 0)
                return false;
        return size == count;
    }
};

Dims parse_dims(nb::handle shape) {
    Dims r;
    auto entry = [&r](PyObject *item) {
        Py_ssize_t v = PyNumber_AsSsize_t(item, PyExc_OverflowError);
        if (v == -1 && PyErr_Occurred())
            return false;
        if (__builtin_mul_overflow(r.size, v, &r.size))
            return false;
        r.d[static_cast<size_t>(r.nd++)] = v;
        return true;
    };
    PyObject *s = shape.ptr();
    if (PyIndex_Check(s)) {
        r.parsed = entry(s);
    } else if (PyObject *seq = PySequence_Fast(s, "")) {
        nb::object hold = nb::steal(seq);
        Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
        r.parsed = n <= NPY_MAXDIMS;
        for (Py_ssize_t i = 0; r.parsed && i < n; ++i)
            r.parsed = entry(PySequence_Fast_GET_ITEM(seq, i));
    }
    if (!r.parsed)
        PyErr_Clear();
    return r;
}

// `int(prod(shape))`.
Py_ssize_t size_of(const Dims &dims, nb::handle shape) {
    if (dims.parsed)
        return dims.size;
    nb::object p = kv::call(numpy_prod, shape);
    nb::object i = kv::check(PyNumber_Long(p.ptr()));
    return to_index(i);
}

nb::object new_array(const Dims &dims, int typenum) {
    return kv::check(PyArray_SimpleNew(dims.nd, const_cast<npy_intp *>(dims.d.data()), typenum));
}

template <typename T>
T *data_of(nb::handle arr) {
    return static_cast<T *>(PyArray_DATA(kv::as_array(arr)));
}

// ------------------------------------------------------------------- leaves

nb::object decode_discrete(nb::handle x, nb::handle space, nb::handle offset_obj) {
    Py_ssize_t n = to_index(kv::getattr(space, KV_ID(n)));
    Py_ssize_t offset = to_index(offset_obj);
    Py_ssize_t next = add(offset, n);
    nb::object vec = as_vector(x);
    Span s = span_of(vec);
    Py_ssize_t start = offset;
    Py_ssize_t count = dremun::slice_bounds(s.length, start, next);
    if (count == 0)
        kv::raise(PyExc_ValueError, "attempt to get argmax of an empty sequence");
    Py_ssize_t choice = visit(s, [&](auto v) { return dremun::argmax(v, start, count); });
    return pair(py_int(choice), py_int(next));
}

// The box's means clipped to [-1, 1] into a new 1-d array of the input's type
// (the array library's own path, used when the shape does not take them
// directly).
nb::object clipped_vector(nb::handle vec, Py_ssize_t offset, Py_ssize_t stop) {
    Span s = span_of(vec);
    Py_ssize_t start = offset;
    Py_ssize_t count = dremun::slice_bounds(s.length, start, stop);
    return visit(s, [&](auto v) {
        using T = std::remove_cvref_t<decltype(v[0])>;
        nb::object out = kv::new_vector(count, s.is_double ? NPY_DOUBLE : NPY_FLOAT);
        dremun::clip_into(v, start, count, data_of<T>(out));
        return out;
    });
}

nb::object decode_box(nb::handle x, nb::handle space, nb::handle offset_obj) {
    nb::object shape = kv::getattr(space, KV_ID(shape));
    Dims dims = parse_dims(shape);
    Py_ssize_t size = size_of(dims, shape);
    Py_ssize_t offset = to_index(offset_obj);
    Py_ssize_t stop = add(offset, size);
    Py_ssize_t next = add(stop, size);
    nb::object vec = as_vector(x);

    auto generic = [&]() {
        // reshape then astype, word for word, so the array library decides
        // (and words any refusal)
        nb::object flat = clipped_vector(vec, offset, stop);
        nb::object shaped = kv::call_method(flat, KV_ID(reshape), shape);
        nb::object dtype = kv::getattr(space, KV_ID(dtype));
        return kv::call_method_kw(shaped, KV_ID(astype), {dtype, Py_False}, KV_KWNAMES("copy"));
    };

    Py_ssize_t start = offset;
    if (!dims.fits(dremun::slice_bounds(span_of(vec).length, start, stop)))
        return pair(generic(), py_int(next));

    nb::object dtype = kv::getattr(space, KV_ID(dtype));
    PyArray_Descr *descr = nullptr;
    if (!PyArray_DescrConverter(dtype.ptr(), &descr))
        kv::throw_error();
    nb::object descr_ref = nb::steal(reinterpret_cast<PyObject *>(descr));
    int out_type = PyDataType_ISNOTSWAPPED(descr) ? descr->type_num : NPY_NOTYPE;

    // The conversion may have run host code: look at the array afresh.
    Span s = span_of(vec);
    start = offset;
    Py_ssize_t count = dremun::slice_bounds(s.length, start, stop);
    if (!dims.fits(count))
        return pair(generic(), py_int(next));

    nb::object action = visit(s, [&](auto v) {
        using T = std::remove_cvref_t<decltype(v[0])>;
        if (out_type == NPY_FLOAT) {
            nb::object out = new_array(dims, NPY_FLOAT);
            dremun::clip_into(v, start, count, data_of<float>(out));
            return out;
        }
        if (out_type == NPY_DOUBLE) {
            nb::object out = new_array(dims, NPY_DOUBLE);
            dremun::clip_into(v, start, count, data_of<double>(out));
            return out;
        }
        // Integer and other element types: the array library casts, with
        // its own rounding and warnings.
        nb::object out = new_array(dims, s.is_double ? NPY_DOUBLE : NPY_FLOAT);
        dremun::clip_into(v, start, count, data_of<T>(out));
        return kv::call_method_kw(out, KV_ID(astype), {dtype, Py_False}, KV_KWNAMES("copy"));
    });
    return pair(action, py_int(next));
}

nb::object decode_multi_binary(nb::handle x, nb::handle space, nb::handle offset_obj) {
    nb::object shape = kv::getattr(space, KV_ID(shape));
    Dims dims = parse_dims(shape);
    Py_ssize_t size = size_of(dims, shape);
    Py_ssize_t offset = to_index(offset_obj);
    Py_ssize_t stop = add(offset, size);
    nb::object vec = as_vector(x);
    Span s = span_of(vec);
    Py_ssize_t start = offset;
    Py_ssize_t count = dremun::slice_bounds(s.length, start, stop);
    bool direct = dims.fits(count);
    nb::object out = direct ? new_array(dims, NPY_INT8) : kv::new_vector(count, NPY_INT8);
    visit(s, [&](auto v) { dremun::positive_into(v, start, count, data_of<signed char>(out)); });
    if (!direct)
        out = kv::call_method(out, KV_ID(reshape), shape);
    return pair(out, py_int(stop));
}

// The entries of `nvec` in row-major order, as `int(k)` gives them.
class ChoiceCounts {
public:
    explicit ChoiceCounts(nb::handle nvec) {
        nb::object arr = kv::check(PyArray_FromAny(nvec.ptr(), nullptr, 0, 0, 0, nullptr));
        PyArrayObject *a = kv::as_array(arr);
        if (PyArray_ISINTEGER(a) || PyArray_ISBOOL(a)) {
            holder_ = kv::check(PyArray_FromAny(
                arr.ptr(), PyArray_DescrFromType(NPY_INT64), 0, 0,
                NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST, nullptr));
            data_ = data_of<npy_int64>(holder_);
            size_ = PyArray_SIZE(kv::as_array(holder_));
            return;
        }
        // Floats and objects: the host's int() per entry.
        nb::object flat = kv::check(PyArray_Ravel(a, NPY_CORDER));
        size_ = PyArray_SIZE(kv::as_array(flat));
        generic_.reserve(static_cast<size_t>(size_));
        for (Py_ssize_t i = 0; i < size_; ++i) {
            nb::object item = kv::check(PySequence_GetItem(flat.ptr(), i));
            nb::object k = kv::check(PyNumber_Long(item.ptr()));
            generic_.push_back(static_cast<npy_int64>(to_index(k)));
        }
        data_ = generic_.data();
    }

    Py_ssize_t size() const { return size_; }
    Py_ssize_t operator[](Py_ssize_t i) const {
        npy_int64 k = data_[i];
        if (k > PY_SSIZE_T_MAX || k < PY_SSIZE_T_MIN)
            kv::raise(PyExc_OverflowError, "choice count out of range");
        return static_cast<Py_ssize_t>(k);
    }

private:
    nb::object holder_;
    std::vector<npy_int64> generic_;
    const npy_int64 *data_ = nullptr;
    Py_ssize_t size_ = 0;
};

nb::object decode_multi_discrete(nb::handle x, nb::handle space, nb::handle offset_obj) {
    ChoiceCounts nvec(kv::getattr(space, KV_ID(nvec)));
    Py_ssize_t offset = to_index(offset_obj);
    nb::object vec = as_vector(x);
    nb::object choices = kv::new_vector(nvec.size(), NPY_INT64);
    npy_int64 *out = data_of<npy_int64>(choices);
    Span s = span_of(vec);
    visit(s, [&](auto v) {
        for (Py_ssize_t c = 0; c < nvec.size(); ++c) {
            Py_ssize_t start = offset;
            offset = add(offset, nvec[c]);
            Py_ssize_t count = dremun::slice_bounds(s.length, start, offset);
            if (count == 0)
                kv::raise(PyExc_ValueError, "attempt to get argmax of an empty sequence");
            out[c] = static_cast<npy_int64>(dremun::argmax(v, start, count));
        }
    });
    // Only now is the shape asked for; a 1-d space keeps the vector as it is.
    nb::object shape = kv::getattr(space, KV_ID(shape));
    Dims dims = parse_dims(shape);
    if (!(dims.fits(nvec.size()) && dims.nd == 1)) {
        if (dims.fits(nvec.size())) {
            PyArray_Dims newshape{dims.d.data(), dims.nd};
            choices = kv::check(PyArray_Newshape(kv::as_array(choices), &newshape, NPY_CORDER));
        } else {
            choices = kv::call_method(choices, KV_ID(reshape), shape);
        }
    }
    return pair(choices, py_int(offset));
}

nb::object decode_remainder(nb::handle x, nb::handle offset_obj) {
    Py_ssize_t offset = to_index(offset_obj);
    nb::object vec = as_vector(x);
    Span s = span_of(vec);
    Py_ssize_t start = offset;
    Py_ssize_t count = dremun::slice_bounds(s.length, start, PY_SSIZE_T_MAX);
    // Always a copy: the action must not alias the model's output.
    nb::object out = kv::new_vector(count, NPY_FLOAT);
    visit(s, [&](auto v) { dremun::convert_into(v, start, count, data_of<float>(out)); });
    return pair(out, py_int(s.length));
}

// ---------------------------------------------------------------- composites

// Sub-spaces decode through the processor's own operation, so a subclass's
// override is used for them too.
std::pair<nb::object, nb::object> decode_sub(nb::handle self, nb::handle x, nb::handle sub,
                                             nb::handle offset) {
    nb::object r = kv::call_method(self, KV_ID(_decode_action_dist_inputs), x, sub, offset);
    return kv::unpack_pair(r);
}

nb::object decode_tuple(nb::handle self, nb::handle x, nb::handle space, nb::object offset) {
    nb::object spaces = kv::getattr(space, KV_ID(spaces));
    nb::object iter = kv::check(PyObject_GetIter(spaces.ptr()));
    nb::object actions = kv::check(PyList_New(0));
    while (PyObject *item = PyIter_Next(iter.ptr())) {
        nb::object sub = nb::steal(item);
        auto [action, next] = decode_sub(self, x, sub, offset);
        if (PyList_Append(actions.ptr(), action.ptr()))
            kv::throw_error();
        offset = std::move(next);
    }
    if (PyErr_Occurred())
        kv::throw_error();
    return pair(kv::check(PyList_AsTuple(actions.ptr())), offset);
}

nb::object decode_dict(nb::handle self, nb::handle x, nb::handle space, nb::object offset) {
    nb::object spaces = kv::getattr(space, KV_ID(spaces));
    nb::object items = kv::call_method(spaces, KV_ID(items));
    nb::object iter = kv::check(PyObject_GetIter(items.ptr()));
    nb::object actions = kv::check(PyDict_New());
    while (PyObject *item = PyIter_Next(iter.ptr())) {
        nb::object entry = nb::steal(item);
        auto [key, sub] = kv::unpack_pair(entry);
        auto [action, next] = decode_sub(self, x, sub, offset);
        if (PyDict_SetItem(actions.ptr(), key.ptr(), action.ptr()))
            kv::throw_error();
        offset = std::move(next);
    }
    if (PyErr_Occurred())
        kv::throw_error();
    return pair(actions, offset);
}

// ------------------------------------------------------------------ exposed

PyObject *original_space_type_name = nullptr;

kv::Params P_space_type_name{"_space_type_name", {"action_space"}};
nb::object space_type_name(nb::handle, const Args &a) { return kv::type_name(a[0]); }

// The class name the decoding dispatches on, from the module's
// `_space_type_name` (read at each use; the C++ version runs directly while
// it is the original).
nb::object space_kind(nb::handle space) {
    nb::object namer = kv::getattr(module, KV_ID(_space_type_name));
    return namer.ptr() == original_space_type_name ? nb::object(kv::type_name(space))
                                                   : kv::call(namer, space);
}

// The kind as text; a name that is not text matches no space class.
std::string_view kind_text(nb::handle name) {
    if (!PyUnicode_Check(name.ptr()))
        return {};
    Py_ssize_t len = 0;
    const char *chars = PyUnicode_AsUTF8AndSize(name.ptr(), &len);
    if (!chars)
        kv::throw_error();
    return {chars, static_cast<size_t>(len)};
}

kv::Params P_decode{"_decode_action_dist_inputs", {"action_dist_inputs", "action_space", "offset=0"}};
nb::object decode(nb::handle self, const Args &a) {
    nb::handle x = a[0];
    nb::handle space = a[1];
    nb::object offset = a.given(2) ? a.get(2) : py_int(0);

    nb::object name = space_kind(space);
    std::string_view kind = kind_text(name);
    if (kind == "Discrete")
        return decode_discrete(x, space, offset);
    if (kind == "Box")
        return decode_box(x, space, offset);
    if (kind == "MultiDiscrete")
        return decode_multi_discrete(x, space, offset);
    if (kind == "MultiBinary")
        return decode_multi_binary(x, space, offset);
    if (kind == "Tuple")
        return decode_tuple(self, x, space, std::move(offset));
    if (kind == "Dict")
        return decode_dict(self, x, space, std::move(offset));
    return decode_remainder(x, offset);
}

// -------------------------------------------------------------------- layout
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

// Appends the blocks of `space` from `layout.length` on; false when a block
// takes whatever remains, where the walk stops.
bool walk_layout(nb::handle space, Layout &layout) {
    nb::object name = space_kind(space);
    std::string_view kind = kind_text(name);
    if (kind == "Tuple" || kind == "Dict") {
        nb::object subs = kv::getattr(space, KV_ID(spaces));
        if (kind == "Dict")
            subs = kv::call_method(subs, KV_ID(items));
        nb::object iter = kv::check(PyObject_GetIter(subs.ptr()));
        while (PyObject *raw = PyIter_Next(iter.ptr())) {
            nb::object sub = nb::steal(raw);
            if (kind == "Dict")
                sub = kv::unpack_pair(sub).second;
            if (!walk_layout(sub, layout))
                return false;
        }
        if (PyErr_Occurred())
            kv::throw_error();
        return true;
    }

    Py_ssize_t length = -1;
    if (kind == "Discrete") {
        length = to_index(kv::getattr(space, KV_ID(n)));
    } else if (kind == "Box" || kind == "MultiBinary") {
        nb::object shape = kv::getattr(space, KV_ID(shape));
        Py_ssize_t size = size_of(parse_dims(shape), shape);
        length = kind == "Box" ? add(size, size) : size;  // a box: its means, then its log stds
    } else if (kind == "MultiDiscrete") {
        ChoiceCounts nvec(kv::getattr(space, KV_ID(nvec)));
        length = 0;
        for (Py_ssize_t i = 0; i < nvec.size(); ++i)
            length = add(length, nvec[i]);
    }
    layout.blocks.push_back({std::move(name), nb::borrow(space), layout.length, length});
    if (length < 0) {
        layout.length = -1;
        return false;
    }
    layout.length = add(layout.length, length);
    return true;
}

Layout layout_of(nb::handle space) {
    Layout layout;
    walk_layout(space, layout);
    return layout;
}

nb::object index_or_none(Py_ssize_t v) { return v < 0 ? kv::none() : py_int(v); }

kv::Params P_action_layout{"_action_layout", {"action_space"}};
nb::object action_layout(nb::handle, const Args &a) {
    Layout layout = layout_of(a[0]);
    nb::object blocks = kv::check(PyList_New(static_cast<Py_ssize_t>(layout.blocks.size())));
    Py_ssize_t i = 0;
    for (const Block &b : layout.blocks) {
        nb::object offset = py_int(b.offset), length = index_or_none(b.length);
        PyList_SET_ITEM(blocks.ptr(), i++,
                        kv::check(PyTuple_Pack(4, b.kind.ptr(), offset.ptr(), length.ptr(),
                                               b.space.ptr()))
                            .release()
                            .ptr());
    }
    return pair(blocks, index_or_none(layout.length));
}

// ------------------------------------------------------ output length check
//
// A model whose output holds more or fewer values than the action space's
// layout still decodes (the extra values are never read; a block cut short is
// read as far as it goes) into actions that are silently wrong. Said once per
// model; the step's result is not touched.

PyObject *warned_length = nullptr;  // engines already warned about

void warn_length(nb::handle engine, nb::handle skill, nb::handle space, Py_ssize_t given,
                 Py_ssize_t needed) {
    try {
        if (!kv::first_time(warned_length, engine))
            return;
        nb::object name = kv::call_method(skill, KV_ID(get_name));
        if (given > needed)
            kv::logf(module, kv::Level::warning,
                     "ONNX model for skill %S gives %zd action-distribution values, but its "
                     "action space %S takes %zd: the last %zd are ignored (see %s)",
                     name.ptr(), given, space.ptr(), needed, given - needed, kv::model_guide);
        else
            kv::logf(module, kv::Level::warning,
                     "ONNX model for skill %S gives %zd action-distribution values, but its "
                     "action space %S takes %zd: the action is decoded from too few values "
                     "(see %s)",
                     name.ptr(), given, space.ptr(), needed, kv::model_guide);
    } catch (nb::python_error &e) {
        if (!kv::is_ordinary(e))
            throw;
    }
}

// The length of the vector handed to the decoding, or -1 when it is not a
// plain vector (the decoding then says what is wrong).
Py_ssize_t vector_length(nb::handle vector) {
    if (!PyArray_Check(vector.ptr()) || PyArray_NDIM(kv::as_array(vector)) != 1)
        return -1;
    return PyArray_DIM(kv::as_array(vector), 0);
}

// On every step, cheaply: the decoding returns the offset just past what it
// consumed, which is the layout's length.
void check_consumed(nb::handle engine, nb::handle skill, nb::handle space, nb::handle vector,
                    nb::handle consumed) {
    Py_ssize_t given = vector_length(vector);
    if (given < 0 || !PyLong_CheckExact(consumed.ptr()))
        return;
    Py_ssize_t used = PyLong_AsSsize_t(consumed.ptr());
    if (used == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return;
    }
    if (used != given)
        warn_length(engine, skill, space, given, used);
}

// Only when the decoding failed: a vector too short for its layout is the
// likely cause, and worth naming before the decoding's own error goes on.
void check_failed_decode(nb::handle engine, nb::handle skill, nb::handle space,
                         nb::handle vector) {
    try {
        Py_ssize_t given = vector_length(vector);
        Py_ssize_t needed = given < 0 ? -1 : layout_of(space).length;
        if (needed >= 0 && needed != given)
            warn_length(engine, skill, space, given, needed);
    } catch (nb::python_error &e) {
        if (!kv::is_ordinary(e))
            throw;
    }
}

// ---------------------------------------------- box means in the action's units
//
// A box policy trained to give its means in the action's own units instead
// of [-1, 1] still decodes, into actions clipped to the edges of the bounds:
// wrong, with no error anywhere. Unless its model records which units its
// means are in, the first steps of each such model are watched for means far
// outside [-1, 1], and a model where they are common is named once. The
// step's result is not touched.

constexpr int watched_steps = 100;
constexpr int outside_limit = watched_steps / 4;  // more than a quarter of the steps
constexpr double mean_limit = 1.1;                 // some room for a policy's overshoot

struct WatchedBox {
    nb::object space;
    Py_ssize_t offset;  // of its means in the flat vector
    Py_ssize_t size;
};

struct Watch {
    nb::object engine;  // a weak reference: once dead, the entry is stale
    std::vector<WatchedBox> boxes;
    std::vector<int> outside;  // per mean, the boxes' means one after the other
    int steps = 0;
};

using Watches = std::unordered_map<PyObject *, Watch>;

// Never destroyed: its references must not be released after the host has
// shut down.
Watches &watches() {
    static Watches &table = *std::make_unique<Watches>().release();
    return table;
}

bool refers_to(nb::handle weakref, PyObject *object) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject *target = nullptr;
    if (PyWeakref_GetRef(weakref.ptr(), &target) < 0)
        kv::throw_error();
    Py_XDECREF(target);
    return target == object;
#else
    return PyWeakref_GetObject(weakref.ptr()) == object;  // a dead reference gives None
#endif
}

// Takes the entry out of the table before it is dropped: releasing its
// references may run host code, which must find the table consistent.
Watch take_watch(Watches::iterator it) {
    Watch taken = std::move(it->second);
    watches().erase(it);
    return taken;
}

// True when the model's metadata records the units of its box means.
bool records_box_means(nb::handle engine) {
    try {
        nb::object meta = kv::call_method(kv::getattr(engine, KV_ID(session)), KV_ID(get_modelmeta));
        nb::object value = kv::call_method(kv::getattr(meta, KV_ID(custom_metadata_map)), KV_ID(get),
                                           KV_STR("kavio_inference.box_means"));
        std::string_view choice = kind_text(value);
        return choice == "env" || choice == "normalised";
    } catch (nb::python_error &e) {
        if (!kv::is_ordinary(e))
            throw;
    }
    return false;
}

// At model load: starts watching `engine` when its action space holds a box.
void watch_box_means(nb::handle engine, nb::handle self) {
    try {
        Watch watch;
        Layout layout = layout_of(kv::getattr(self, KV_ID(action_space)));
        size_t means = 0;
        for (Block &b : layout.blocks)
            if (kind_text(b.kind) == "Box") {
                watch.boxes.push_back({std::move(b.space), b.offset, b.length / 2});
                means += static_cast<size_t>(b.length / 2);
            }
        if (means == 0 || records_box_means(engine))
            return;
        watch.outside.assign(means, 0);
        watch.engine = kv::check(PyWeakref_NewRef(engine.ptr(), nullptr));

        std::vector<Watch> stale;
        Watches &table = watches();
        for (auto it = table.begin(); it != table.end();) {
            if (refers_to(it->second.engine, it->first)) {
                ++it;
            } else {
                stale.push_back(std::move(it->second));
                it = table.erase(it);
            }
        }
        table.insert_or_assign(engine.ptr(), std::move(watch));
    } catch (nb::python_error &e) {
        if (!kv::is_ordinary(e))
            throw;
    }
}

// `format(float(bounds.flat[i]), "g")`; a single value stands for every entry.
nb::object bound_text(nb::handle bounds, Py_ssize_t i) {
    nb::object values = kv::check(PyArray_FromAny(
        bounds.ptr(), PyArray_DescrFromType(NPY_DOUBLE), 0, 0,
        NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST, nullptr));
    Py_ssize_t n = PyArray_SIZE(kv::as_array(values));
    if (n != 1 && i >= n)
        kv::raise(PyExc_IndexError, "box bounds shorter than the box");
    nb::object value = kv::check(PyFloat_FromDouble(data_of<double>(values)[n == 1 ? 0 : i]));
    nb::object spec = nb::str("g");
    return kv::check(PyObject_Format(value.ptr(), spec.ptr()));
}

void warn_box_means(const Watch &watch, nb::handle skill) {
    nb::object parts = kv::check(PyList_New(0));
    size_t d = 0;
    for (const WatchedBox &box : watch.boxes)
        for (Py_ssize_t i = 0; i < box.size; ++i, ++d) {
            if (watch.outside[d] <= outside_limit)
                continue;
            nb::object low = bound_text(kv::getattr(box.space, KV_ID(low)), i);
            nb::object high = bound_text(kv::getattr(box.space, KV_ID(high)), i);
            nb::object part = kv::check(PyUnicode_FromFormat(
                "dimension %zd of %R (bounds [%U, %U])", i, box.space.ptr(), low.ptr(), high.ptr()));
            if (PyList_Append(parts.ptr(), part.ptr()))
                kv::throw_error();
        }
    nb::object dims = kv::check(PyUnicode_Join(nb::str("; ").ptr(), parts.ptr()));
    nb::object name = kv::call_method(skill, KV_ID(get_name));
    kv::logf(module, kv::Level::warning,
             "ONNX model for skill %S gives box means that look like the action's own units: in "
             "its first %d steps, more than a quarter of the means lie outside [-1.1, 1.1] in %U. "
             "The engine reads box means in [-1, 1] (clipped, then mapped onto the bounds), so "
             "these actions are wrong. Prepare the export with: kavio-prepare AGENT.json %S "
             "--from EXPORT --box-means env (see %s)",
             name.ptr(), watch.steps, dims.ptr(), name.ptr(), kv::model_guide);
}

// One step of a watched model: counts the means the decoding read from
// `vector` that lie outside the limit.
void watch_step(nb::handle engine, nb::handle skill, nb::handle vector) {
    try {
        nb::object values = as_vector(vector);  // the array itself for a float vector
        // Looked up again: the conversion may have run host code.
        auto it = watches().find(engine.ptr());
        if (it == watches().end())
            return;
        if (!refers_to(it->second.engine, engine.ptr())) {
            take_watch(it);
            return;
        }
        Watch &watch = it->second;
        ++watch.steps;
        bool over = false;
        Span s = span_of(values);
        visit(s, [&](auto v) {
            using T = std::remove_cvref_t<decltype(v[0])>;
            size_t d = 0;
            for (const WatchedBox &box : watch.boxes)
                for (Py_ssize_t i = 0; i < box.size; ++i, ++d) {
                    Py_ssize_t at = box.offset + i;
                    if (at >= s.length)
                        continue;  // a short output: the length warning speaks for it
                    T mean = v[at];
                    if (!(mean >= T(-mean_limit) && mean <= T(mean_limit)) &&  // NaN too
                        ++watch.outside[d] > outside_limit)
                        over = true;
                }
        });
        if (over)
            warn_box_means(take_watch(it), skill);
        else if (watch.steps >= watched_steps)
            take_watch(it);
    } catch (nb::python_error &e) {
        if (!kv::is_ordinary(e))
            throw;
        // A model the watch cannot read is left alone from now on.
        if (auto it = watches().find(engine.ptr()); it != watches().end())
            take_watch(it);
    }
}

// ============================================================ the processor

using kv::Coro;
using kv::Level;

PyObject *skill_cls = nullptr;  // the class as defined, for super() calls
constexpr double FLOAT_MIN = -3.4e38;

nb::object mod_attr(PyObject *name) { return kv::getattr(module, name); }
using kv::skill_of;

kv::Params P_ctor{"__init__", {"context"}};
nb::object construct(nb::handle self, const Args &a) {
    kv::call_super(skill_cls, self, KV_ID(__init__), a[0]);
    kv::setattr(self, KV_ID(onnx_engine), Py_None);
    kv::setattr(self, KV_ID(_is_initialized), Py_False);
    return kv::none();
}

Coro init_body(nb::object self) {
    kv::Ref agent = kv::getattr(kv::getattr(self, KV_ID(context)), KV_ID(agent));
    if (!kv::truthy(kv::getattr(agent, KV_ID(is_initialized)))) {
        kv::Ref initialising = kv::call_method(agent, KV_ID(init));
        co_await kv::await(std::move(initialising));
    }
    kv::Ref base_init = kv::call_super(skill_cls, self, KV_ID(init));
    co_await kv::await(std::move(base_init));
    // Not initialised until the model step below has succeeded too.
    kv::setattr(self, KV_ID(_is_initialized), Py_False);
    kv::call_method(self, KV_STR("_ONNXSkillProcessor__load_onnx_model"));
    kv::setattr(self, KV_ID(_is_initialized), Py_True);
    co_return nb::none();
}

kv::Params P_init{"init", {}};
Coro init(nb::handle self, const Args &) {
    return init_body(nb::borrow(self));
}
kv::Operation op_init{P_init, &kv::start_operation<init>};


// Where a plain skill's model may lie, in the order the loading tries them.
kv::ModelCandidates model_candidates(nb::handle skill) {
    return kv::model_candidates(module, skill, "checkpoint");
}

// Locates the skill's model under its checkpoint directory, makes sure it has
// an action-mask input and opens it.
kv::Params P_load{"_ONNXSkillProcessor__load_onnx_model", {}};
nb::object load_onnx_model(nb::handle self, const Args &) {
    nb::object skill = skill_of(self);
    if (kv::truthy(kv::call_method(skill, KV_ID(is_controller)))) {
        kv::logf(module, Level::info,
                 "Skill %S is a controller, will use Python implementation instead of ONNX model",
                 kv::call_method(skill, KV_ID(get_name)).ptr());
        return kv::none();
    }
    kv::ModelCandidates candidates = model_candidates(skill);
    nb::object onnx_path = kv::find_model(module, skill, candidates);
    if (!onnx_path.is_valid())
        return kv::none();

    nb::object engine = kv::prepare_and_open(
        module, skill, candidates.name, onnx_path,
        {"Failed to ensure action_mask in ONNX model for skill %S: %S",
         "Loaded ONNX model for skill %S from %S", "Failed to load ONNX model for skill %S: %S"});
    kv::setattr(self, KV_ID(onnx_engine), engine);
    watch_box_means(engine, self);
    return kv::none();
}

kv::Params P_candidates{"_model_candidates", {"skill"}};
nb::object model_candidates_of(nb::handle, const Args &a) { return model_candidates(a[0]).paths; }


// logits + where(mask > 0, 0.0, FLOAT_MIN), in float64, when the flat mask
// has one entry per logit; the logits unchanged otherwise.
template <typename T>
void add_mask(const char *logits, npy_intp stride, const double *mask, double *out, npy_intp n) {
    for (npy_intp i = 0; i < n; ++i)
        out[i] = static_cast<double>(*reinterpret_cast<const T *>(logits + i * stride)) +
                 (static_cast<float>(mask[i]) > 0.0f ? 0.0 : FLOAT_MIN);
}

nb::object mask_logits(nb::handle logits, nb::handle action_mask) {
    nb::object flat_mask = kv::check(PyArray_FromAny(action_mask.ptr(), PyArray_DescrFromType(NPY_FLOAT64),
                                                     0, 0, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr));
    // Float logits are read in place, whatever their stride; others are converted once.
    nb::object values = nb::borrow(logits);
    int type = PyArray_Check(logits.ptr()) ? PyArray_TYPE(kv::as_array(logits)) : -1;
    bool direct = (type == NPY_FLOAT32 || type == NPY_FLOAT64) &&
                  PyArray_NDIM(kv::as_array(logits)) == 1 && PyArray_ISALIGNED(kv::as_array(logits)) &&
                  PyArray_ISNOTSWAPPED(kv::as_array(logits));
    if (!direct) {
        values = kv::check(PyArray_FromAny(logits.ptr(), PyArray_DescrFromType(NPY_FLOAT64), 1, 1,
                                           NPY_ARRAY_ALIGNED, nullptr));
        type = NPY_FLOAT64;
    }
    PyArrayObject *v = kv::as_array(values);
    npy_intp n = PyArray_DIM(v, 0);
    if (PyArray_SIZE(kv::as_array(flat_mask)) != n)
        return nb::borrow(logits);
    nb::object out = kv::new_vector(n, NPY_FLOAT64);
    const double *m = static_cast<const double *>(PyArray_DATA(kv::as_array(flat_mask)));
    double *o = static_cast<double *>(PyArray_DATA(kv::as_array(out)));
    if (type == NPY_FLOAT32)
        add_mask<float>(PyArray_BYTES(v), PyArray_STRIDE(v, 0), m, o, n);
    else
        add_mask<double>(PyArray_BYTES(v), PyArray_STRIDE(v, 0), m, o, n);
    return out;
}

nb::object as_teacher_dict(nb::object action, bool wanted) {
    if (!wanted)
        return action;
    nb::dict d;
    d["action"] = action;
    return d;
}

// self.process_action(sim_sensors, kavio_obs, action, sim_action_mask,
// unsquash_action=unsquash)
kv::Pending process_action_of(nb::handle self, nb::handle sim_sensors, nb::handle kavio_obs,
                              nb::handle action, nb::handle sim_action_mask, bool unsquash) {
    return kv::await_op_kw(self, KV_ID(process_action),
                           kv::operation_of("corvel", KV_ID(process_action)),
                           KV_KWNAMES("unsquash_action"), sim_sensors, kavio_obs, action,
                           sim_action_mask, nb::handle(unsquash ? Py_True : Py_False));
}

Coro execute_body(nb::object self, nb::object sim_sensors, nb::object sim_action_mask,
                  nb::object previous_action, bool return_as_teacher_dict) {
    kv::Ref sensed = co_await kv::await_op(
        self, KV_ID(process_sim_sensors), kv::operation_of("corvel", KV_ID(process_sim_sensors)),
        sim_sensors, sim_action_mask, previous_action);
    kv::Ref sensors_filtered, kavio_obs;
    kv::unpack_into(sensed, sensors_filtered, kavio_obs);

    kv::Ref skill = skill_of(self);
    if (kv::truthy(kv::call_method(skill, KV_ID(is_controller)))) {
        kv::Ref controller = kv::getattr(self, KV_ID(controller));
        if (!kv::is_none(controller)) {
            kv::Ref computing =
                kv::call_method(controller, KV_ID(compute_action), kavio_obs, previous_action);
            kv::Ref raw_action = co_await kv::await(std::move(computing));
            kv::Ref processed = co_await process_action_of(self, sim_sensors, kavio_obs,
                                                           raw_action, sim_action_mask, false);
            co_return as_teacher_dict(std::move(processed), return_as_teacher_dict);
        }
    }
    kv::Ref engine = kv::getattr(self, KV_ID(onnx_engine));
    if (kv::is_none(engine))
        kv::raisef(PyExc_RuntimeError, "ONNX model not loaded for skill %S",
                   kv::call_method(skill, KV_ID(get_name)).ptr());

    kv::Ref obs =
        kv::float32_observation(kv::getitem(sensors_filtered, KV_ID(observation)), engine);
    kv::Ref action_mask = kv::none();
    int has_mask = PySequence_Contains(sensors_filtered.ptr(), KV_ID(action_mask));
    if (has_mask < 0)
        kv::throw_error();
    if (has_mask) {
        kv::Ref given = kv::getitem(sensors_filtered, KV_ID(action_mask));
        if (!kv::is_none(given))
            action_mask = kv::ClassMaskOps(mod_attr(KV_ID(BaseSkillProcessor)), kv::mask_ops())
                              .format_for_onnx(given);
    }

    kv::Ref dist = kv::call_method(engine, KV_ID(get_action_dist_inputs), obs, action_mask);
    kv::Ref flat = dist;
    bool batched;
    if (PyArray_Check(dist.ptr())) {
        batched = PyArray_NDIM(kv::as_array(dist)) > 1;
    } else {
        kv::Ref one = kv::check(PyLong_FromLong(1));
        int r = PyObject_RichCompareBool(kv::getattr(dist, KV_ID(ndim)).ptr(), one.ptr(), Py_GT);
        if (r < 0)
            kv::throw_error();
        batched = r != 0;
    }
    if (batched)
        flat = kv::getitem(dist, nb::int_(0));
    if (!kv::is_none(action_mask))
        flat = mask_logits(flat, action_mask);

    kv::Ref vector = kv::call_method(mod_attr(KV_ID(space_utils)), KV_ID(make_np_array), flat);
    kv::Ref action_space = kv::getattr(self, KV_ID(action_space));
    kv::Ref decoded;
    try {
        decoded = kv::call_method(self, KV_ID(_decode_action_dist_inputs), vector, action_space);
    } catch (nb::python_error &e) {
        if (kv::is_ordinary(e))
            check_failed_decode(engine, skill, action_space, vector);
        throw;
    }
    kv::Ref raw_action, consumed;
    kv::unpack_into(decoded, raw_action, consumed);
    check_consumed(engine, skill, action_space, vector, consumed);
    if (!watches().empty() && watches().contains(engine.ptr()))
        watch_step(engine, skill, vector);
    kv::Ref processed = co_await process_action_of(self, sim_sensors, kavio_obs, raw_action,
                                                   sim_action_mask, true);
    co_return as_teacher_dict(std::move(processed), return_as_teacher_dict);
}

kv::Params P_execute{"_execute",
                     {"sim_sensors", "sim_action_mask=None", "explore=False", "is_coordinated=False",
                      "previous_action=None", "return_as_teacher_dict=False"}};
Coro execute(nb::handle self, const Args &a) {
    return execute_body(nb::borrow(self), a.get(0), a.get(1), a.get(4), a.flag(5, false));
}
kv::Operation op_execute{P_execute, &kv::start_operation<execute>};

} // namespace

KV_MODULE(dremun, m) {
    kv::init_module(m, "kavio_inference.dremun");
    if (!numpy_prod)
        numpy_prod = kv::import_from("numpy", "prod").release().ptr();

    nb::object base = kv::import_from("kavio_inference.corvel", "BaseSkillProcessor");
    kv::bind(m, "BaseSkillProcessor", base);
    nb::object engine_cls = kv::import_from("kavio_inference.sorvat", "ONNXInferenceEngine");
    kv::bind(m, "ONNXInferenceEngine", engine_cls);
    kv::remember_own_engine(engine_cls);
    kv::bind(m, "space_utils", kv::import_from("kavio_core.utils", "space_utils"));
    kv::bind(m, "ensure_cls_is_initialized",
             kv::import_from("kavio_core.decorators.ensure_is_initialized", "ensure_cls_is_initialized"));

    kv::add_functions(
        m, {kv::def<P_space_type_name, space_type_name>(
                "The name of the space's own class, without module path.", kv::Kind::function),
            kv::def<P_action_layout, action_layout>(
                "The layout of the flat action-distribution inputs for `action_space`: "
                "(blocks, length), a block (kind, offset, length, space) per leaf space in the "
                "decoding's order (a box: its means, then its log stds). A space the decoding "
                "does not know takes whatever remains: its block's length is None, the walk "
                "stops there and the total length is None too.",
                kv::Kind::function),
            kv::def<P_candidates, model_candidates_of>(
                "The paths the processor tries, in order, when it loads the model of `skill`; "
                "None when the skill has no checkpoint.",
                kv::Kind::function)});
    original_space_type_name = kv::getattr(m, KV_ID(_space_type_name)).release().ptr();

    kv::bind(m, "os", kv::import("os"));
    nb::object cls = kv::make_class(
        m, "ONNXSkillProcessor", nb::make_tuple(base),
        "Skill processor for plain skills and controllers that are not selectors: it opens "
        "the skill's ONNX model and turns each step's observation into an action.",
        {
            kv::def<P_ctor, construct>(),
            kv::async_op<op_init>(),
            kv::def<P_load, load_onnx_model>(),
            kv::def<P_decode, decode>(
                "Decode the flat action-distribution inputs from `offset` into an action of "
                "`action_space`; returns (action, offset just past the block consumed)."),
            kv::async_op<op_execute>(),
        });
    skill_cls = cls.inc_ref().ptr();
    kv::publish_operations(m, {&op_execute});
    kv::bind(m, "ONNXSkillProcessor",
             kv::call(kv::getattr(m, KV_ID(ensure_cls_is_initialized)), cls));

    // Only a fully loaded module becomes the one operations look names up in.
    module = m.ptr();
    Py_INCREF(module);
}
