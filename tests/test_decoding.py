"""ONNXSkillProcessor._decode_action_dist_inputs: flat model output to actions."""
import inspect

import numpy as np
import pytest

from kavio_core import spaces as S

from kavio_inference import corvel, dremun, sorvat

Processor = dremun.ONNXSkillProcessor


@pytest.fixture
def proc():
    # Decoding reads no field, so no construction is needed.
    return Processor.__new__(Processor)


def decode(proc, vec, space, offset=0):
    return proc._decode_action_dist_inputs(vec, space, offset)


class Wide(S.Box):
    """A box under its own class name: not recognised, takes the remainder."""


class Discrete:
    """Not a space at all, but named like one: dispatch goes by name."""

    def __init__(self, n):
        self.n = n


class Box:
    """Named like a box but lacking `dtype`."""

    shape = (2,)


def reference(vec, space, offset=0):
    """The decoding written out in NumPy, to compare against."""
    name = type(space).__name__
    if name == "Discrete":
        return int(np.argmax(vec[offset:offset + space.n])), offset + space.n
    if name == "Box":
        size = int(np.prod(space.shape))
        a = np.clip(vec[offset:offset + size], -1.0, 1.0).reshape(space.shape)
        return a.astype(space.dtype, copy=False), offset + 2 * size
    if name == "MultiDiscrete":
        choices = []
        for k in np.asarray(space.nvec).reshape(-1):
            choices.append(int(np.argmax(vec[offset:offset + int(k)])))
            offset += int(k)
        return np.asarray(choices, dtype=np.int64).reshape(space.shape), offset
    if name == "MultiBinary":
        size = int(np.prod(space.shape))
        a = (vec[offset:offset + size] > 0).astype(np.int8).reshape(space.shape)
        return a, offset + size
    if name == "Tuple":
        out = []
        for sub in space.spaces:
            a, offset = reference(vec, sub, offset)
            out.append(a)
        return tuple(out), offset
    if name == "Dict":
        out = {}
        for key, sub in space.spaces.items():
            out[key], offset = reference(vec, sub, offset)
        return out, offset
    return np.asarray(vec[offset:], dtype=np.float32), len(vec)


def assert_same(got, want):
    assert type(got) is type(want)
    if isinstance(want, tuple):
        assert len(got) == len(want)
        for g, w in zip(got, want):
            assert_same(g, w)
    elif isinstance(want, dict):
        assert list(got) == list(want)
        for k in want:
            assert_same(got[k], want[k])
    elif isinstance(want, np.ndarray):
        assert got.dtype == want.dtype and got.shape == want.shape
        np.testing.assert_array_equal(got, want)
    else:
        assert got == want


# --------------------------------------------------------------- the layout

MB = S.MultiBinary
LOW = -3.4e38  # what a forbidding mask adds to a logit

LAYOUT = [
    ("discrete, first maximum", S.Discrete(3), [0.1, 0.5, 0.5], 0, 1, 3),
    ("discrete at an offset, rest ignored", S.Discrete(2), [9, 0, 1, 9], 1, 1, 3),
    ("discrete, all masked", S.Discrete(3), [LOW + 1, LOW + 2, LOW + 3], 0, 0, 3),
    ("box clipped, log-stds skipped", S.Box(-1, 1, (2,)), [1.7, -0.3, 0.0, 0.0], 0,
     np.array([1.0, -0.3], np.float32), 4),
    ("box 2x2", S.Box(-1, 1, (2, 2)), np.arange(8) / 10, 0,
     np.array([[0.0, 0.1], [0.2, 0.3]], np.float32), 8),
    ("box of empty shape", S.Box(-1, 1, ()), [-5.0, 0.0], 0, np.array(-1.0, np.float32), 2),
    ("multidiscrete", S.MultiDiscrete([3, 2]), [0, 5, 1, 2, 2], 0,
     np.array([1, 0], np.int64), 5),
    ("multidiscrete 2-d, row-major", S.MultiDiscrete([[2, 1], [1, 2]]),
     [0, 1, 7, 7, 3, 4], 0, np.array([[1, 0], [0, 1]], np.int64), 6),
    ("multibinary by sign", MB(3), [0.2, 0.0, -1.0], 0, np.array([1, 0, 0], np.int8), 3),
    ("multibinary 2-d", MB((2, 2)), [1, -1, -1, 1, 5], 0,
     np.array([[1, 0], [0, 1]], np.int8), 4),
    ("tuple", S.Tuple([S.Discrete(2), S.Box(-1, 1, (1,))]), [0.1, 0.9, 0.4, 0.0], 0,
     (1, np.array([0.4], np.float32)), 4),
    ("dict in mapping order", S.Dict({"b": MB(2), "a": S.Discrete(2)}), [-1, 1, 3, 1], 0,
     {"b": np.array([0, 1], np.int8), "a": 0}, 4),
    ("other class name takes the rest", Wide(-1, 1, (1,)), [5, 6, 7], 1,
     np.array([6, 7], np.float32), 3),
    ("remainder first in a tuple", S.Tuple([Wide(-1, 1, (1,))]), [1, 2], 0,
     (np.array([1, 2], np.float32),), 2),
    ("remainder last in a tuple", S.Tuple([S.Discrete(2), Wide(-1, 1, (1,))]), [1, 2, 3], 0,
     (1, np.array([3], np.float32)), 3),
    ("dispatch by class name only", Discrete(2), [0, 1], 0, 1, 2),
    ("empty tuple keeps the offset", S.Tuple([]), [1.0], 1, (), 1),
]


@pytest.mark.parametrize("space,vec,offset,action,new_offset",
                         [c[1:] for c in LAYOUT], ids=[c[0] for c in LAYOUT])
def test_layout(proc, space, vec, offset, action, new_offset):
    vec = np.asarray(vec, dtype=np.float64)
    before = vec.copy()
    got, got_offset = decode(proc, vec, space, offset)
    assert_same(got, action)
    assert type(got_offset) is int and got_offset == new_offset
    np.testing.assert_array_equal(vec, before)


def test_box_keeps_the_space_element_type(proc):
    vec = np.array([0.75, -2.0, 0.0, 0.0], np.float32)
    for dtype in (np.float32, np.float64, np.float16, np.int32):
        got, _ = decode(proc, vec, S.Box(-1, 1, (2,), dtype=dtype))
        want = np.clip(vec[:2], -1, 1).astype(dtype)
        assert got.dtype == dtype
        np.testing.assert_array_equal(got, want)
    # clipped in the input's precision, then widened, as the array library does
    got, _ = decode(proc, np.float32([0.3, 0]), S.Box(-1, 1, (1,), dtype=np.float64))
    assert got[0] == np.float64(np.float32(0.3))


# ------------------------------------------------ inputs of every kind

NESTED = S.Dict({
    "move": S.Box(-1, 1, (2, 3), dtype=np.float64),
    "gear": S.Discrete(4),
    "more": S.Tuple([S.MultiDiscrete([2, 3, 4]), MB((2, 2)), S.Box(-1, 1, (3,))]),
    "rest": Wide(-1, 1, (1,)),
})


def views(base):
    """The same values as a plain vector, strided, reversed, byte-swapped."""
    n = len(base)
    wide = np.zeros(3 * n, base.dtype)
    wide[::3] = base
    back = base[::-1].copy()[::-1]
    swapped = base.astype(base.dtype.newbyteorder())
    return {"contiguous": base, "strided": wide[::3], "reversed": back, "swapped": swapped,
            "list": base.tolist()}


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_matches_numpy_for_every_input_layout(proc, dtype, seed):
    rng = np.random.default_rng(seed)
    base = (rng.normal(size=40) * 2).astype(dtype)
    base[rng.integers(0, 40, 3)] = 0.0
    want, want_offset = reference(base, NESTED, 1)
    for kind, vec in views(base).items():
        if kind == "list" and dtype == np.float32:
            continue  # a list carries no float32
        got, got_offset = decode(proc, vec, NESTED, 1)
        assert_same(got, want)
        assert got_offset == want_offset == 40


def test_nan_like_argmax(proc):
    vec = np.array([1.0, np.nan, 5.0, np.nan, 2.0])
    assert decode(proc, vec, S.Discrete(5))[0] == np.argmax(vec) == 1
    got, _ = decode(proc, vec, S.MultiDiscrete([2, 3]))
    np.testing.assert_array_equal(got, [1, 1])
    got, _ = decode(proc, vec, S.Box(-1, 1, (2,)))
    assert got[0] == 1.0 and np.isnan(got[1])


def test_offsets_thread_through_nested_composites(proc):
    space = S.Tuple([S.Discrete(2), S.Dict({"x": S.Box(-1, 1, (1,)), "y": S.Discrete(3)}),
                     MB(1)])
    vec = np.array([7, 0, 1, 0.5, 9, 0, 0, 1, -1, 8])
    (a, d, b), offset = decode(proc, vec, space, 1)
    assert a == 1 and d["x"].tolist() == [0.5] and d["y"] == 2 and b.tolist() == [0]
    assert offset == 9


def test_remainder_is_a_fresh_float32_copy(proc):
    vec = np.array([1.0, 2.0, 3.0], np.float32)
    got, offset = decode(proc, vec, Wide(-1, 1, (1,)))
    got[0] = 99
    assert vec[0] == 1.0 and offset == 3


def test_keywords_and_default_offset(proc):
    assert str(inspect.signature(proc._decode_action_dist_inputs)) == \
        "(action_dist_inputs, action_space, offset=0)"
    assert proc._decode_action_dist_inputs(action_space=S.Discrete(2),
                                           action_dist_inputs=np.array([0.0, 1.0])) == (1, 2)
    assert proc._decode_action_dist_inputs(np.array([5.0, 0, 1]), S.Discrete(2),
                                           offset=np.int64(1)) == (1, 3)


# --------------------------------------------------------------- failures

FAILURES = [
    ("empty discrete block", S.Discrete(2), [1, 2], 2, ValueError,
     "attempt to get argmax of an empty sequence"),
    ("empty multidiscrete component", S.MultiDiscrete([2, 2]), [1, 2], 0, ValueError,
     "attempt to get argmax of an empty sequence"),
    ("short box", S.Box(-1, 1, (2, 2)), [1, 2, 3], 0, ValueError,
     "cannot reshape array of size 3 into shape (2,2)"),
    ("short multibinary", MB(3), [1, 2], 0, ValueError,
     "cannot reshape array of size 2 into shape (3,)"),
    ("nothing left after a remainder", S.Tuple([Wide(-1, 1, (1,)), S.Discrete(2)]), [1, 2], 0,
     ValueError, "attempt to get argmax of an empty sequence"),
    ("box without dtype", Box(), [1, 2, 3, 4], 0, AttributeError, "dtype"),
    ("discrete without n", type("Discrete", (), {})(), [1], 0, AttributeError, "'n'"),
    ("non-integer offset", S.Discrete(2), [1, 2], 0.0, TypeError, "integer"),
]


@pytest.mark.parametrize("space,vec,offset,error,text",
                         [c[1:] for c in FAILURES], ids=[c[0] for c in FAILURES])
def test_failures(proc, space, vec, offset, error, text):
    with pytest.raises(error) as info:
        decode(proc, np.asarray(vec, np.float64), space, offset)
    assert text in str(info.value)


def test_short_blocks_decode_what_is_present(proc):
    vec = np.array([0.0, 3.0, 1.0])
    assert decode(proc, vec, S.Discrete(5), 1) == (0, 6)
    got, offset = decode(proc, vec, S.MultiDiscrete([2, 4]))
    assert got.tolist() == [1, 0] and offset == 6


def test_refuses_a_batch_instead_of_a_vector(proc):
    with pytest.raises(ValueError, match="one-dimensional"):
        decode(proc, np.zeros((1, 3)), S.Discrete(3))


# ------------------------------------------------------- the class itself

def test_sub_spaces_go_through_the_processors_own_operation():
    calls = []

    class Recording(Processor):
        def _decode_action_dist_inputs(self, action_dist_inputs, action_space, offset=0):
            calls.append(type(action_space).__name__)
            if type(action_space).__name__ == "Discrete":
                return "chosen", offset + 10  # wider blocks than the base reads
            return super()._decode_action_dist_inputs(action_dist_inputs, action_space, offset)

    p = Recording.__new__(Recording)
    space = S.Dict({"a": S.Tuple([S.Discrete(2), MB(1)]), "b": S.Discrete(3)})
    vec = np.zeros(30)
    vec[10] = 1
    action, offset = p._decode_action_dist_inputs(vec, space)
    assert_same(action, {"a": ("chosen", np.array([1], np.int8)), "b": "chosen"})
    assert offset == 21
    assert calls == ["Dict", "Tuple", "Discrete", "MultiBinary", "Discrete"]


def test_module_binding():
    assert issubclass(Processor, corvel.BaseSkillProcessor)
    assert Processor._ensure_initialized is True  # the decorated class is exported
    assert dremun.BaseSkillProcessor is corvel.BaseSkillProcessor
    assert dremun.ONNXInferenceEngine is sorvat.ONNXInferenceEngine
    assert dremun._space_type_name(S.MultiBinary(2)) == "MultiBinary"
    assert dremun._space_type_name(Wide(-1, 1, (1,))) == "Wide"


def test_dispatch_uses_the_module_space_type_name(monkeypatch):
    proc = dremun.ONNXSkillProcessor.__new__(dremun.ONNXSkillProcessor)
    monkeypatch.setattr(dremun, "_space_type_name", lambda space: "Other")
    action, offset = proc._decode_action_dist_inputs(np.array([0.1, 0.9], np.float32), S.Discrete(2))
    assert offset == 2 and action.dtype == np.float32 and action.tolist() == pytest.approx([0.1, 0.9])
