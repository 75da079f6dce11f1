"""Decoding one Dict(Discrete 5, Box 3) model output: the extension against
the same steps written in NumPy.

Run with the built package and the core library (or its stand-in) on the path:
    PYTHONPATH=<package dir>:standin python bench/measure_decoding.py
"""
import timeit

import numpy as np

from kavio_core import spaces as S
from kavio_inference.dremun import ONNXSkillProcessor


def numpy_decode(vec, space, offset=0):
    name = type(space).__name__
    if name == "Discrete":
        return int(np.argmax(vec[offset:offset + space.n])), offset + space.n
    if name == "Box":
        size = int(np.prod(space.shape))
        action = np.clip(vec[offset:offset + size], -1.0, 1.0).reshape(space.shape)
        return action.astype(space.dtype, copy=False), offset + 2 * size
    if name == "Dict":
        out = {}
        for key, sub in space.spaces.items():
            out[key], offset = numpy_decode(vec, sub, offset)
        return out, offset
    raise NotImplementedError(name)


def best_per_call(fn, number=20000, repeat=7):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def main():
    space = S.Dict({"gear": S.Discrete(5), "steer": S.Box(-1, 1, (3,))})
    vec = np.random.default_rng(0).normal(size=11).astype(np.float32)
    proc = ONNXSkillProcessor.__new__(ONNXSkillProcessor)

    ours, _ = proc._decode_action_dist_inputs(vec, space)
    ref, _ = numpy_decode(vec, space)
    assert ours["gear"] == ref["gear"] and np.array_equal(ours["steer"], ref["steer"])

    t_ext = best_per_call(lambda: proc._decode_action_dist_inputs(vec, space))
    t_np = best_per_call(lambda: numpy_decode(vec, space))
    print(f"extension: {t_ext * 1e6:.2f} us per decode")
    print(f"numpy:     {t_np * 1e6:.2f} us per decode")
    print(f"ratio numpy / extension: {t_np / t_ext:.1f}x")


if __name__ == "__main__":
    main()
