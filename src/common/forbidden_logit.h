// The logit a forbidden choice is given: a selector puts it in place of the
// masked logits, a plain skill adds it to them. It lies so far below any real
// logit that no maximum search picks a forbidden choice while an allowed one
// remains. It is -3.4e38 as a double, deliberately not the lowest float32
// (-3.4028235e38): the values the masking produces depend on it.
#pragma once

namespace kv {

inline constexpr double forbidden_logit = -3.4e38;

} // namespace kv
