// The action decoding of kavio_inference.dremun (see decode.h): each kind of
// leaf space reads its block of the flat vector through the kernels of
// decode_core.h, Tuple and Dict spaces decode their parts through the
// processor's own operation, and one walk of the layout gives every block its
// place.
#include "decode.h"

#include <array>
#include <type_traits>
#include <utility>
#include <vector>

namespace dremun {

using kv::Args;

// Called by size_of to take the product of a shape that parse_dims could not read. The result then
// goes through int() and the index conversion.
PyObject *numpy_prod = nullptr;
// space_kind compares the module's current `_space_type_name` with this object. While they match,
// it reads the class name directly and does not call the host.
PyObject *original_space_type_name = nullptr;

namespace {

// ------------------------------------------------------------------ helpers

nb::object pair(nb::handle a, nb::handle b) { return kv::check(PyTuple_Pack(2, a.ptr(), b.ptr())); }

nb::object py_int(Py_ssize_t v) { return kv::check(PyLong_FromSsize_t(v)); }

// An index argument (offset, choice count, shape entry) as the host's slicing
// accepts it: anything with __index__; TypeError otherwise.
Py_ssize_t to_index(nb::handle o) {
    // An integer beyond Py_ssize_t raises OverflowError instead of being clamped. Since -1 is also
    // a valid result, only PyErr_Occurred tells a failure apart.
    Py_ssize_t v = PyNumber_AsSsize_t(o.ptr(), PyExc_OverflowError);
    if (v == -1 && PyErr_Occurred())
        kv::throw_error();
    return v;
}

// Every offset and block length is summed through this. A huge shape or choice count raises
// OverflowError rather than wrapping into a small or negative offset.
Py_ssize_t add(Py_ssize_t a, Py_ssize_t b) {
    Py_ssize_t r;
    if (__builtin_add_overflow(a, b, &r))
        kv::raise(PyExc_OverflowError, "action offset out of range");
    return r;
}

// -------------------------------------------------------------------- shapes

// A space's `shape` as array dimensions. `parsed` is false for anything but
// an integer or a sequence of integers; such shapes go through the array
// library unchanged so that it accepts or refuses them.
struct Dims {
    // Holds at most NPY_MAXDIMS entries. parse_dims refuses longer sequences before `entry` writes
    // past the end.
    std::array<npy_intp, NPY_MAXDIMS> d{};
    int nd = 0;
    bool parsed = false;
    // Starts at 1, so an empty shape () has size 1, one scalar element.
    Py_ssize_t size = 1;  // product of the entries

    // True when an array of `count` elements takes this shape directly.
    bool fits(Py_ssize_t count) const {
        // With a negative entry the product can still match: for (-2, -3) against 6 elements. Such
        // shapes are sent to the array library's reshape instead.
        if (!parsed)
            return false;
        for (int i = 0; i < nd; ++i)
            if (d[i] < 0)
                return false;
        return size == count;
    }
};

// An index becomes a 1-d shape, and a sequence gives one entry per item. Any entry that is not an
// index, or a product that overflows, leaves `parsed` false. The error is cleared, so the array
// library later raises its own error for that shape.
Dims parse_dims(nb::handle shape) {
    Dims r;
    auto entry = [&r](PyObject *item) {
        Py_ssize_t v = PyNumber_AsSsize_t(item, PyExc_OverflowError);
        if (v == -1 && PyErr_Occurred())
            return false;
        // The running product is written straight into r.size. On overflow the entry is refused.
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
    // Clears whichever conversion failed. When none failed, clearing does nothing.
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
    // The new array is uninitialised. Callers use this only when fits() holds, so the clip and
    // fill kernels write every element.
    return kv::check(PyArray_SimpleNew(dims.nd, const_cast<npy_intp *>(dims.d.data()), typenum));
}

// ------------------------------------------------------------------- leaves

nb::object decode_discrete(nb::handle x, nb::handle space, nb::handle offset_obj) {
    // The block is `n` logits from `offset`. The returned offset is offset + n even when the
    // vector ends earlier, so a short output still advances by the layout's length; check_consumed
    // compares that against the vector.
    Py_ssize_t n = to_index(kv::getattr(space, KV_ID(n)));
    Py_ssize_t offset = to_index(offset_obj);
    Py_ssize_t next = add(offset, n);
    nb::object vec = as_vector(x);
    Span s = span_of(vec);
    Py_ssize_t start = offset;
    // The count is only the entries the vector actually holds between start and next. With length
    // 5, offset 3 and n 4, just 2 are searched.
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
    // The output's element type follows the input's width, float64 or float32, not the space's
    // dtype. The generic path casts afterwards.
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

// A box block is `size` means followed by `size` log stds. Only the means are read, and `next`
// skips both: shape (3,) at offset 0 reads 0..2 and returns 6.
nb::object decode_box(nb::handle x, nb::handle space, nb::handle offset_obj) {
    nb::object shape = kv::getattr(space, KV_ID(shape));
    Dims dims = parse_dims(shape);
    Py_ssize_t size = size_of(dims, shape);
    Py_ssize_t offset = to_index(offset_obj);
    Py_ssize_t stop = add(offset, size);
    Py_ssize_t next = add(stop, size);
    nb::object vec = as_vector(x);

    // Used whenever the parsed shape cannot take the sliced means as they are: a short vector, a
    // negative or unparsed shape, or a changed array.
    auto generic = [&]() {
        // reshape then astype, word for word, so the array library decides
        // (and words any refusal)
        nb::object flat = clipped_vector(vec, offset, stop);
        nb::object shaped = kv::call_method(flat, KV_ID(reshape), shape);
        nb::object dtype = kv::getattr(space, KV_ID(dtype));
        return kv::call_method_kw(shaped, KV_ID(astype), {dtype, Py_False}, KV_KWNAMES("copy"));
    };

    Py_ssize_t start = offset;
    // Tested before the dtype is converted, so a box that will go the generic way never converts
    // its dtype here.
    if (!dims.fits(dremun::slice_bounds(span_of(vec).length, start, stop)))
        return pair(generic(), py_int(next));

    nb::object dtype = kv::getattr(space, KV_ID(dtype));
    PyArray_Descr *descr = nullptr;
    if (!PyArray_DescrConverter(dtype.ptr(), &descr))
        kv::throw_error();
    nb::object descr_ref = nb::steal(reinterpret_cast<PyObject *>(descr));
    // A byte-swapped dtype gets NPY_NOTYPE, so it takes the astype path below.
    int out_type = PyDataType_ISNOTSWAPPED(descr) ? descr->type_num : NPY_NOTYPE;

    // The conversion may have run host code: look at the array afresh.
    Span s = span_of(vec);
    // `start` is reset because slice_bounds is given it again for the fresh span.
    start = offset;
    Py_ssize_t count = dremun::slice_bounds(s.length, start, stop);
    if (!dims.fits(count))
        return pair(generic(), py_int(next));

    nb::object action = visit(s, [&](auto v) {
        using T = std::remove_cvref_t<decltype(v[0])>;
        // For float32 and float64 spaces the means are clipped straight into an array of the
        // space's type, with no second pass.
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

// One value per entry, so the returned offset is `stop`, not twice the size as for a box. When the
// shape does not fit, a flat int8 vector is filled and the host's reshape decides.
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
    // Integer and bool arrays become one contiguous int64 array read in place, with True counting
    // as 1. Any other dtype is flattened in C order and each entry goes through int(): nvec [3.0,
    // 2.5] gives 3 and 2. data_ then points into holder_ or generic_.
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
            // A count beyond Py_ssize_t raises here. It is stored as int64 for the shared
            // accessor.
            generic_.push_back(static_cast<npy_int64>(to_index(k)));
        }
        data_ = generic_.data();
    }

    Py_ssize_t size() const { return size_; }
    Py_ssize_t operator[](Py_ssize_t i) const {
        npy_int64 k = data_[i];
        // This matters where Py_ssize_t is narrower than int64. Such a count raises rather than
        // being truncated.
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

// The choices are taken from consecutive blocks, one per nvec entry, each decoded by its own
// argmax. With nvec [3, 2] at offset 0, the blocks are 0..2 and 3..4, and the returned offset is 5
// even if the vector is shorter.
nb::object decode_multi_discrete(nb::handle x, nb::handle space, nb::handle offset_obj) {
    ChoiceCounts nvec(kv::getattr(space, KV_ID(nvec)));
    Py_ssize_t offset = to_index(offset_obj);
    nb::object vec = as_vector(x);
    // A flat int64 vector of one choice per entry. It is reshaped afterwards.
    nb::object choices = kv::new_vector(nvec.size(), NPY_INT64);
    npy_int64 *out = data_of<npy_int64>(choices);
    Span s = span_of(vec);
    visit(s, [&](auto v) {
        for (Py_ssize_t c = 0; c < nvec.size(); ++c) {
            Py_ssize_t start = offset;
            offset = add(offset, nvec[c]);
            Py_ssize_t count = dremun::slice_bounds(s.length, start, offset);
            // A block with no entries in the vector raises, whether its count is 0 or it lies past
            // the end.
            if (count == 0)
                kv::raise(PyExc_ValueError, "attempt to get argmax of an empty sequence");
            out[c] = static_cast<npy_int64>(dremun::argmax(v, start, count));
        }
    });
    // Only now is the shape asked for; a 1-d space keeps the vector as it is.
    nb::object shape = kv::getattr(space, KV_ID(shape));
    Dims dims = parse_dims(shape);
    // A fitting 1-d shape keeps the vector. A fitting shape of more dimensions, such as (2, 2) for
    // 4 choices, is reshaped in C order without calling the host. Anything else goes to the host's
    // reshape, which accepts or refuses it.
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

// Used for every kind the dispatch does not know. It takes everything from `offset` to the end as
// float32.
nb::object decode_remainder(nb::handle x, nb::handle offset_obj) {
    Py_ssize_t offset = to_index(offset_obj);
    nb::object vec = as_vector(x);
    Span s = span_of(vec);
    Py_ssize_t start = offset;
    Py_ssize_t count = dremun::slice_bounds(s.length, start, PY_SSIZE_T_MAX);
    // Always a copy: the action must not alias the model's output.
    nb::object out = kv::new_vector(count, NPY_FLOAT);
    visit(s, [&](auto v) { dremun::convert_into(v, start, count, data_of<float>(out)); });
    // The next offset is the vector's length, so a later part of a composite finds nothing left.
    return pair(out, py_int(s.length));
}

// ---------------------------------------------------------------- composites

// Sub-spaces decode through the processor's own operation, so a subclass's
// override is used for them too.
std::pair<nb::object, nb::object> decode_sub(nb::handle self, nb::handle x, nb::handle sub,
                                             nb::handle offset) {
    // The method must return an (action, next offset) pair. unpack_pair splits it and raises
    // otherwise.
    nb::object r = kv::call_method(self, KV_ID(_decode_action_dist_inputs), x, sub, offset);
    return kv::unpack_pair(r);
}

// Each sub-space starts at the offset the previous one returned. The offset stays a host object
// throughout, so an override may return any object the next decoding accepts. The result is (tuple
// of actions, final offset).
nb::object decode_tuple(nb::handle self, nb::handle x, nb::handle space, nb::object offset) {
    nb::object spaces = kv::getattr(space, KV_ID(spaces));
    nb::object iter = kv::check(PyObject_GetIter(spaces.ptr()));
    nb::object actions = kv::check(PyList_New(0));
    // PyIter_Next returns null both at the end and on error. The PyErr_Occurred check after the
    // loop tells them apart.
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

// Parts are decoded in the order `spaces.items()` yields them. walk_layout walks the same items in
// the same order, so block offsets agree with what is decoded. Keys keep that order in the result.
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

// The class name the decoding dispatches on, from the module's
// `_space_type_name` (read at each use; the C++ version runs directly while
// it is the original).
nb::object space_kind(nb::handle space) {
    // Read on every call, so replacing the module's `_space_type_name` takes effect on the next
    // decoding.
    nb::object namer = kv::module_attr(module, KV_ID(_space_type_name));
    return kv::still_original(namer, original_space_type_name) ? nb::object(kv::type_name(space))
                                                   : kv::call(namer, space);
}

// Appends the blocks of `space` from `layout.length` on; false when a block
// takes whatever remains, where the walk stops.
bool walk_layout(nb::handle space, Layout &layout) {
    // Depth-first, in the same order as the decoding. Each leaf's block starts at the running
    // `layout.length`.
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

    // -1 marks a kind the dispatch decodes with decode_remainder, which takes whatever remains.
    Py_ssize_t length = -1;
    if (kind == "Discrete") {
        length = to_index(kv::getattr(space, KV_ID(n)));
    } else if (kind == "Box" || kind == "MultiBinary") {
        nb::object shape = kv::getattr(space, KV_ID(shape));
        Py_ssize_t size = size_of(parse_dims(shape), shape);
        // Shape (2, 3) gives a block of 12: six means, then six log stds.
        length = kind == "Box" ? add(size, size) : size;  // a box: its means, then its log stds
    } else if (kind == "MultiDiscrete") {
        ChoiceCounts nvec(kv::getattr(space, KV_ID(nvec)));
        length = 0;
        for (Py_ssize_t i = 0; i < nvec.size(); ++i)
            length = add(length, nvec[i]);
    }
    // Recorded even with length -1, so the layout shows where the unbounded block begins.
    layout.blocks.push_back({std::move(name), nb::borrow(space), layout.length, length});
    if (length < 0) {
        // A total of -1 means no fixed length. check_failed_decode then compares nothing.
        // Returning false stops every enclosing Tuple or Dict walk too.
        layout.length = -1;
        return false;
    }
    layout.length = add(layout.length, length);
    return true;
}

// A -1 length reaches the host as None.
nb::object index_or_none(Py_ssize_t v) { return v < 0 ? kv::none() : py_int(v); }

} // namespace

// -------------------------------------------------------------- input vector

nb::object as_vector(nb::handle x) {
    // A native-order float32 or float64 array is returned as it is, with no copy, once it is 1-d.
    // A float32 array in another byte order is converted to float32. Anything else, such as a list
    // of ints, becomes a new float64 array.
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

// Carries the byte stride, so a strided 1-d view is read in place. The vector must already have
// come through as_vector: a false `is_double` is read as float32.
Span span_of(nb::handle vec) {
    PyArrayObject *a = kv::as_array(vec);
    if (PyArray_NDIM(a) != 1)
        kv::raisef(PyExc_ValueError, "action_dist_inputs must be one-dimensional, got %d dimensions",
                   PyArray_NDIM(a));
    return {PyArray_BYTES(a), PyArray_DIM(a, 0), PyArray_STRIDE(a, 0), PyArray_TYPE(a) == NPY_DOUBLE};
}

// ------------------------------------------------------------------ exposed

kv::Params P_space_type_name{"_space_type_name", {"action_space"}};
// The exposed default. space_kind skips calling it while the module still holds the original.
nb::object space_type_name(nb::handle, const Args &a) { return kv::type_name(a[0]); }

// The kind as text; a name that is not text matches no space class.
std::string_view kind_text(nb::handle name) {
    // A name that is not a str gives an empty view. It matches no kind, so the decoding falls
    // through to the remainder.
    if (!PyUnicode_Check(name.ptr()))
        return {};
    Py_ssize_t len = 0;
    // The view points into the str's own UTF-8 buffer. It stays valid only while the caller holds
    // `name`, as decode and walk_layout do.
    const char *chars = PyUnicode_AsUTF8AndSize(name.ptr(), &len);
    if (!chars)
        kv::throw_error();
    return {chars, static_cast<size_t>(len)};
}

kv::Params P_decode{"_decode_action_dist_inputs", {"action_dist_inputs", "action_space", "offset=0"}};
// The offset is passed on as given, as any object with __index__. Leaves convert it, while Tuple
// and Dict pass it to their parts unchanged.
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

Layout layout_of(nb::handle space) {
    // The walk's result is ignored. A stop shows as `layout.length` of -1, with the unbounded
    // block last.
    Layout layout;
    walk_layout(space, layout);
    return layout;
}

kv::Params P_action_layout{"_action_layout", {"action_space"}};
// Returns ([(kind, offset, length or None, space), ...], total length or None).
nb::object action_layout(nb::handle, const Args &a) {
    Layout layout = layout_of(a[0]);
    nb::object blocks = kv::check(PyList_New(static_cast<Py_ssize_t>(layout.blocks.size())));
    Py_ssize_t i = 0;
    for (const Block &b : layout.blocks) {
        nb::object offset = py_int(b.offset), length = index_or_none(b.length);
        // PyList_SET_ITEM takes over the tuple's reference, which release() hands over. The list's
        // slots were pre-sized and are filled one each.
        PyList_SET_ITEM(blocks.ptr(), i++,
                        kv::check(PyTuple_Pack(4, b.kind.ptr(), offset.ptr(), length.ptr(),
                                               b.space.ptr()))
                            .release()
                            .ptr());
    }
    return pair(blocks, index_or_none(layout.length));
}

} // namespace dremun
