// Numeric kernels of the action decoding, free of Python: reading a strided
// vector, Python slice bounds, the maximum search, clipping and signs.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstring>

namespace dremun {

// A one-dimensional vector over raw memory with any (even negative) byte
// stride. Elements are read with memcpy because views of byte buffers may be
// unaligned.
template <typename T>
struct Strided {
    const char *data = nullptr;
    std::ptrdiff_t stride = sizeof(T);

    T operator[](std::ptrdiff_t i) const {
        T v;
        std::memcpy(&v, data + i * stride, sizeof v);
        return v;
    }
};

// The bounds of `v[start:stop]` on a vector of `length`, exactly as Python
// slicing clamps and wraps them; returns the number of elements.
inline std::ptrdiff_t slice_bounds(std::ptrdiff_t length, std::ptrdiff_t &start,
                                   std::ptrdiff_t stop) {
    auto clamp = [length](std::ptrdiff_t i) {
        if (i < 0) {
            i += length;
            return i < 0 ? std::ptrdiff_t{0} : i;
        }
        return i > length ? length : i;
    };
    start = clamp(start);
    stop = clamp(stop);
    return stop > start ? stop - start : 0;
}

// Position of the largest of `count` (> 0) elements from `begin`, counted
// from `begin`: the first on ties, and the first NaN if there is one, as the
// array library's argmax answers.
template <typename T>
std::ptrdiff_t argmax(Strided<T> v, std::ptrdiff_t begin, std::ptrdiff_t count) {
    T best = v[begin];
    if (std::isnan(best))
        return 0;
    std::ptrdiff_t at = 0;
    for (std::ptrdiff_t i = 1; i < count; ++i) {
        T x = v[begin + i];
        if (!(x <= best)) {  // larger, or NaN
            if (std::isnan(x))
                return i;
            best = x;
            at = i;
        }
    }
    return at;
}

// Clips to [-1, 1]; NaN stays NaN and -0.0 stays -0.0.
template <typename T>
T clip_unit(T x) {
    if (x < T(-1))
        return T(-1);
    if (x > T(1))
        return T(1);
    return x;
}

// Copies `count` elements from `begin` to `out`, clipped and converted.
template <typename Out, typename T>
void clip_into(Strided<T> v, std::ptrdiff_t begin, std::ptrdiff_t count, Out *out) {
    for (std::ptrdiff_t i = 0; i < count; ++i)
        out[i] = static_cast<Out>(clip_unit(v[begin + i]));
}

// 1 where the element is greater than 0, else 0 (NaN gives 0).
template <typename T>
void positive_into(Strided<T> v, std::ptrdiff_t begin, std::ptrdiff_t count,
                   signed char *out) {
    for (std::ptrdiff_t i = 0; i < count; ++i)
        out[i] = static_cast<signed char>(v[begin + i] > T(0) ? 1 : 0);
}

// Copies and converts `count` elements from `begin`.
template <typename Out, typename T>
void convert_into(Strided<T> v, std::ptrdiff_t begin, std::ptrdiff_t count, Out *out) {
    for (std::ptrdiff_t i = 0; i < count; ++i)
        out[i] = static_cast<Out>(v[begin + i]);
}

} // namespace dremun
