// The selector's choice of a child, free of Python: the model's logits with
// the forbidden value in place of every masked one, and the search for the
// position the softmax certainly ranks first.
//
// The choice is `argmax(exp(l - max(l)) / sum(exp(l - max(l))))` as NumPy
// computes it, in the logits' own element type. NumPy's exp rounds
// differently from std::exp, so a near tie cannot be settled by recomputing
// the softmax here: either the answer is certain without computing it (these
// kernels) or NumPy's own functions compute it (choice.cpp).
#pragma once

#include "forbidden_logit.h"

#include <cmath>
#include <cstddef>

namespace tilmar {

// What a masked logit becomes: where(mask > 0, logits, forbidden_logit).
using kv::forbidden_logit;

// A logit at least this far below the largest has exp(d) <= 0.99903, over
// 16000 float32 ulps below 1, so however NumPy's exp rounds (within a few
// ulps) its probability e/s stays strictly below 1/s, that of the largest,
// after the division rounds both.
inline constexpr double CLEAR_MARGIN = 1.0 / 1024;

// True when each of the `n` mask entries casts to a finite float32. From the
// halfway point above the largest float32 on, an entry rounds to infinity and
// NumPy warns; NaN is refused too, so that NumPy answers for it.
inline bool casts_to_finite_float32(const double *entries, std::ptrdiff_t n) {
    constexpr double float32_overflow = 0x1.ffffffp127;
    for (std::ptrdiff_t i = 0; i < n; ++i)
        if (!(std::fabs(entries[i]) < float32_overflow))
            return false;
    return true;
}

// The choice for `n` logits of type T at `base` (by `stride` bytes), entries
// whose `mask` entry (contiguous float64, or null) is not above 0 after a
// float32 cast taken as forbidden_logit: the first position of the largest logit,
// or -1 when NumPy's steps could answer otherwise or would warn. The largest
// logit L gives exp(L - L) = 1 exactly, every equal one the same probability
// (so argmax takes the first of them), and every other one, at least
// CLEAR_MARGIN below, a smaller one. Non-finite logits and a difference that
// overflows take NumPy's path, which answers and warns as it does.
template <typename T>
std::ptrdiff_t clear_winner(const char *base, std::ptrdiff_t stride, std::ptrdiff_t n,
                            const double *mask) {
    auto value = [&](std::ptrdiff_t i) {
        if (mask && !(static_cast<float>(mask[i]) > 0.0f))
            return static_cast<T>(forbidden_logit);
        return *reinterpret_cast<const T *>(base + i * stride);
    };
    std::ptrdiff_t best = 0;
    T top = value(0);
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        T x = value(i);
        if (!std::isfinite(x))
            return -1;
        if (x > top) {
            top = x;
            best = i;
        }
    }
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        T x = value(i);
        if (x == top)
            continue;
        T d = x - top;
        if (!(d <= static_cast<T>(-CLEAR_MARGIN)) || std::isinf(d))
            return -1;
    }
    return best;
}

// The choice for the row of `n` logits at `base` given the whole flat mask
// (`mask_size` entries at `mask`, or null): the mask's float32 cast comes
// first, whether it fits or not, and a mask of another length than the row is
// not applied. -1 where NumPy's steps must answer.
template <typename T>
std::ptrdiff_t certain_choice(const char *base, std::ptrdiff_t stride, std::ptrdiff_t n,
                              const double *mask, std::ptrdiff_t mask_size) {
    if (mask && !casts_to_finite_float32(mask, mask_size))
        return -1;
    return clear_winner<T>(base, stride, n, mask_size == n ? mask : nullptr);
}

} // namespace tilmar
