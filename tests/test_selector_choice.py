"""ONNXSelectorProcessor's choice of a child: exactly what NumPy answers for
exp(logits - max), division by the sum and argmax, in the logits' own type."""
import asyncio
import warnings

import numpy as np
import pytest

from kavio_core import spaces as S
from kavio_core.agent.agent import Agent, Sensor
from kavio_core.agent.skill.skill import Skill, SkillSelector
from kavio_core.networking.config.skill_processor_context import SkillProcessorContext

from kavio_inference import corvel, tilmar

FORBIDDEN_LOGIT = -3.4e38


class Engine:
    """Answers whatever output it is given and records what it was fed."""

    def __init__(self, out=None):
        self.out = out
        self.fed = []

    def get_action_dist_inputs(self, obs, action_mask=None):
        self.fed.append((obs, action_mask))
        return self.out


@pytest.fixture(scope="module")
def proc():
    root = SkillSelector("root", None, children=["a", "b", "c"])
    agent = Agent([Sensor("x", shape=(3,))], [root, *(Skill(n, S.Discrete(2)) for n in "abc")])
    p = tilmar.ONNXSelectorProcessor(SkillProcessorContext(agent, root, None))
    p.onnx_engine = Engine()
    return p


def sensors(mask):
    s = {"observation": np.zeros(3)}
    if mask is not None:
        s["action_mask"] = mask
    return s


def numpy_steps(out, mask):
    """The choice computed as written out with NumPy."""
    logits = out[0] if out.ndim > 1 else out
    if mask is not None:
        flat_mask = corvel.BaseSkillProcessor._format_action_mask_for_onnx(mask).ravel().astype(np.float32)
        if flat_mask.shape[0] == logits.shape[0]:
            logits = np.where(flat_mask > 0, logits, FORBIDDEN_LOGIT)
    exp_logits = np.exp(logits - np.max(logits))
    probs = exp_logits / np.sum(exp_logits)
    return int(np.argmax(probs))


def outcome(fn):
    """(result or exception type and text, warnings raised) of fn()."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            got = fn()
        except Exception as e:  # noqa: BLE001 - compared, not handled
            got = (type(e), str(e))
    return got, sorted({(w.category, str(w.message)) for w in caught})


def choose(proc, out, mask=None):
    proc.onnx_engine.out = out
    return asyncio.run(proc._get_selector_action(sensors(mask)))


nan, inf = np.nan, np.inf
OVERFLOW32 = float.fromhex("0x1.ffffffp127")  # from here on a float32 cast gives inf
f16, f32, f64, ld = np.float16, np.float32, np.float64, np.longdouble

CASES = [
    # id, logits, element type, mask, choice (None: only compared with NumPy's steps)
    ("near tie under exp rounding", [0, 0, 0, 0, 0, 3e-8], f32, None, 0),
    ("float64 difference below exp's resolution", [0, 1e-17], f64, None, 0),
    ("one float32 ulp apart", [1, np.nextafter(f32(1), f32(2))], f32, None, None),
    ("ties go to the first", [0.2, 1.5, 1.5], f32, None, 1),
    ("signed zeros tie", [-0.0, 0.0], f64, None, 0),
    ("clear winner", [0.1, 2.0, -3.0], f32, None, 1),
    ("clear winner after a near tie", [1.0, 1.0 + 1e-7, 5.0], f32, None, 2),
    ("forbidden child", [3.0, 1.0, 2.0], f32, [0, 1, 1], 2),
    ("forbidden near tie", [1e-8, 0.0, 0.0], f32, [0, 1, 1], 1),
    ("all forbidden", [3.0, 1.0, 2.0], f64, [0, 0, 0], 0),
    ("mask entry below float32's range", [3.0, 1.0, 2.0], f64, [1e-50, 1, 1], 2),
    ("mask entry above float32's range", [3.0, 1.0, 2.0], f64, [1e300, 1, 1], 0),
    ("mask entry above float32's range, not applied", [3.0, 1.0, 2.0], f64, [1e300, 1], 0),
    ("mask entry at float32's overflow point", [3.0, 1.0, 2.0], f64, [OVERFLOW32, 0, 1], 0),
    ("mask entry just below it", [3.0, 1.0, 2.0], f64, [np.nextafter(OVERFLOW32, 0), 0, 1], 0),
    ("NaN mask entry", [3.0, 1.0, 2.0], f32, [nan, 1, 1], 2),
    ("forbidden far below a huge logit", [1e38, 0.0], f32, [1, 0], 0),
    ("NaN logit", [1.0, nan, 2.0], f32, None, 0),
    ("NaN logit forbidden", [nan, 1.0, 2.0], f64, [0, 1, 1], 2),
    ("infinite logit: every probability NaN", [1.0, inf, 2.0], f64, None, 0),
    ("two infinite logits", [inf, inf], f32, None, 0),
    ("minus infinity", [-inf, 1.0, 2.0], f32, None, 2),
    ("all minus infinity", [-inf, -inf], f64, None, 0),
    ("huge spread", [-3e38, 3e38], f32, None, 1),
    ("int64 beyond float32", [16777216, 16777217, 0], np.int64, None, 1),
    ("int64 masked", [16777216, 16777217, 0], np.int64, [1, 0, 1], 0),
    ("long double", [0, 1e-17, -1], ld, None, 1),
    ("float16", [0, 2**-14, -1], f16, None, 0),
    ("float16 masked", [0, 1, -1], f16, [1, 0, 1], 0),
    ("int8", [1, 3, 2], np.int8, None, 1),
    ("uint8 wraps", [1, 3, 2], np.uint8, None, None),
    ("bool: NumPy refuses the subtraction", [False, True], np.bool_, None, None),
]


@pytest.mark.parametrize("logits, dtype, mask, want", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
@pytest.mark.parametrize("shape", ["(n,)", "(1, n)"])
def test_choice_matches_numpy(proc, logits, dtype, mask, want, shape):
    out = np.array(logits, dtype=dtype)
    if shape == "(1, n)":
        out = out[None, :]
    mask = None if mask is None else np.array(mask, np.float64)
    got = outcome(lambda: choose(proc, out, mask))
    assert got == outcome(lambda: numpy_steps(out, mask))
    if want is not None:
        assert got[0] == want and type(got[0]) is int


OTHER_OUTPUTS = [
    # id, output, mask, choice
    ("(1, 1, n): the mask no longer fits", np.array([[[3.0, 1.0, 2.0]]], f32), [0, 1, 1], 0),
    ("(1, 1, n) without mask", np.array([[[1.0, 5.0, 2.0]]], f32), None, 1),
    ("(1, 1, n) with one mask entry broadcast", np.array([[[1.0, 5.0, 2.0]]], f32), [0], 0),
    ("(2, 2, 2): argmax over the first block", np.arange(8.0).reshape(2, 2, 2), None, 3),
    ("(2, n): the first row", np.array([[0.0, 1.0], [9.0, 0.0]], f32), None, 1),
    ("strided view", np.arange(6.0, dtype=f32)[::-2], None, 0),
    ("strided near tie", np.array([0, 9, 0, 9, 3e-8, 9], f32)[::2], None, 0),
    ("byte-swapped", np.array([1.0, 3.0, 2.0], ">f4"), [1, 0, 1], 2),
    ("Fortran-ordered mask", np.array([3.0, 1.0, 2.0, 0.0]), np.asfortranarray([[0, 1], [1, 1]]), 2),
    ("empty", np.zeros(0, f32), None, None),
    ("no rows", np.zeros((0, 3), f32), None, None),
    ("0-d", np.array(2.0), None, 0),
    ("0-d with a mask", np.array(2.0), [1], None),
    ("(2, 3) with a 2-entry mask", np.zeros((2, 3)), [1, 0], None),
    ("array subclass", np.array([1.0, 3.0, 2.0]).view(np.matrix), None, 1),
]


@pytest.mark.parametrize("out, mask, want", [c[1:] for c in OTHER_OUTPUTS],
                         ids=[c[0] for c in OTHER_OUTPUTS])
def test_other_outputs_follow_numpys_steps(proc, out, mask, want):
    mask = None if mask is None else np.asarray(mask, np.float64)
    got = outcome(lambda: choose(proc, out, mask))
    assert got == outcome(lambda: numpy_steps(out, mask))
    if want is not None:
        assert got[0] == want


def test_an_output_that_is_not_an_array_is_used_as_given(proc):
    # The steps ask the output for its `ndim`, as NumPy arrays answer.
    with pytest.raises(AttributeError, match="ndim"):
        choose(proc, [1.0, 2.0])


def near_ties(rng, count):
    """Logits whose entries lie within a few ulps (or a few exp resolutions) of
    each other, some masked, in float32 and float64."""
    for _ in range(count):
        dtype = rng.choice([f32, f64])
        n = int(rng.integers(2, 9))
        base = dtype(rng.choice([0.0, 1.0, -1.0, 1e-3, 37.5, -1e4]) * rng.random())
        kind = rng.integers(3)
        if kind == 0:      # a few ulps apart
            steps = rng.integers(-3, 4, n)
            logits = np.array([base + s * np.spacing(base if base else dtype(1)) for s in steps], dtype)
        elif kind == 1:    # around exp's resolution near 1
            eps = np.finfo(dtype).eps
            logits = (base + rng.integers(-4, 5, n) * eps * rng.random()).astype(dtype)
        else:              # a clear winner among near ties, or just below the clear margin
            logits = np.full(n, base, dtype)
            logits[rng.integers(n)] += dtype(rng.choice([1.0, 2.0**-10, 2.0**-11, 1e-6]))
        mask = None
        if rng.random() < 0.3:
            mask = (rng.random(n) < 0.7).astype(np.float64)
        yield logits, mask


def test_random_near_ties_match_numpy(proc):
    cases = list(near_ties(np.random.default_rng(20240611), 3000))

    async def sweep():
        got = []
        for logits, mask in cases:
            proc.onnx_engine.out = logits
            got.append(await proc._get_selector_action(sensors(mask)))
        return got

    want = [numpy_steps(logits, mask) for logits, mask in cases]
    got = asyncio.run(sweep())
    wrong = [(c, g, w) for c, g, w in zip(cases, got, want) if g != w]
    assert wrong == []
    # The sweep does reach both answers of a near tie.
    assert len({(g == int(np.argmax(c[0]))) for c, g in zip(cases, got)}) == 2


def test_the_model_receives_a_float32_copy_of_the_observation(proc):
    obs = np.array([1.0, 2.0, 3.0], np.float32)
    proc.onnx_engine.out = np.zeros(3)
    asyncio.run(proc._get_selector_action({"observation": obs}))
    fed = proc.onnx_engine.fed[-1][0]
    assert fed is not obs and not np.shares_memory(fed, obs)
    assert fed.dtype == np.float32 and fed.tolist() == obs.tolist()
