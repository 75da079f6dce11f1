"""Action masks: formatting, alignment and the teacher/simulator combination."""
import asyncio
import collections
import contextlib
from unittest import mock

import numpy as np
import pytest

from kavio_core.agent.agent import Sensor
from kavio_core.agent.skill.skill_teacher import SkillTeacher
from kavio_core.networking.network_mgr import NetworkMgr
from kavio_core.utils import space_utils

import doubles
from kavio_inference import corvel

BaseSkillProcessor = corvel.BaseSkillProcessor
to_onnx = BaseSkillProcessor._format_action_mask_for_onnx
to_combine = BaseSkillProcessor._format_action_mask_for_combine
align = BaseSkillProcessor._align_mask_length


class MaskTeacher(SkillTeacher):
    mask = None

    def __init__(self):
        self.asked = []

    async def compute_action_mask(self, obs, previous_action):
        self.asked.append((obs, previous_action))
        return self.mask


def processor(*, teacher=MaskTeacher, controller=None, action_space=None, custom=False):
    proc = BaseSkillProcessor(doubles.make_context(
        skill_name="pick", sensors=[Sensor("a")], teacher=teacher, controller=controller,
        action_space=action_space, custom_action_space=custom, network_mgr=NetworkMgr({})))
    asyncio.run(proc.init())
    return proc


def with_teacher_mask(mask, **kwargs):
    teacher = type("T", (MaskTeacher,), {"mask": mask})
    return processor(teacher=teacher, **kwargs)


@pytest.fixture
def combine_calls():
    """The masks combine_masks receives (the real combination still runs)."""
    calls = []
    combine = space_utils.combine_masks

    def recording(a, b):
        calls.append((a.copy(), b.copy()))
        return combine(a, b)

    with mock.patch.object(corvel.space_utils, "combine_masks", recording):
        yield calls


def mask_of(proc, sim_mask, obs=None, previous_action=None):
    return asyncio.run(proc.compute_action_mask(obs, sim_mask, previous_action))


def assert_vector(value, expected, dtype):
    assert isinstance(value, np.ndarray) and value.dtype == dtype and value.ndim == 1
    np.testing.assert_array_equal(value, expected)


# ------------------------------------------------------------------ formatting

OD = collections.OrderedDict([("a", [1, 1]), ("b", [0])])
OD.move_to_end("a")  # iteration order now differs from the underlying dict's


@pytest.mark.parametrize("mask, expected", [
    ({"a": [1, 0], "b": [0, 1, 1]}, [1, 0, 0, 1, 1]),
    ([[1, (0, 1)], {"x": np.array([0]), "y": True}], [1, 0, 1, 0, 1]),  # depth-first
    (OD, [0, 1, 1]),                                    # a dict subclass in its own order
    (({"k": np.array([1, 0], dtype=np.uint8)},), [1, 0]),
    ({}, []), ([], []), ((), []), ({"a": {}, "b": []}, []),
    (True, [1]), (0, [0]), (np.float32(1), [1]), (range(2), [0, 1]),
    (np.array([1, 0, 1], dtype=np.int64), [1, 0, 1]),
], ids=["dict", "nested", "ordered-dict", "tuple-of-dict", "empty-dict", "empty-list",
        "empty-tuple", "empty-nested", "true", "zero", "numpy-scalar", "range", "int-array"])
def test_masks_flatten_depth_first(mask, expected):
    assert_vector(to_onnx(mask), expected, np.float64)
    assert_vector(to_combine(mask), expected, np.int8)


def test_array_keeps_its_shape_for_the_model_and_flattens_row_major_for_combining():
    grid = np.array([[1, 0, 1], [0, 1, 1]], dtype=np.int32)
    for arr in (grid, np.asfortranarray(grid), grid.astype(bool)):
        formatted = to_onnx(arr)
        assert formatted.dtype == np.float64 and formatted.shape == (2, 3)
        np.testing.assert_array_equal(formatted, grid)
        assert_vector(to_combine(arr), [1, 0, 1, 0, 1, 1], np.int8)


def test_float_entries_are_truncated_towards_zero():
    assert_vector(to_combine(np.array([1.9, 0.7, -0.5, -1.5, 0.0])), [1, 0, 0, -1, 0], np.int8)
    assert_vector(to_combine([0.99, 1.0]), [0, 1], np.int8)


def test_none_formats_to_nothing_for_the_model_and_to_an_empty_vector_for_combining():
    assert to_onnx(None) is None
    assert_vector(to_combine(None), [], np.int8)


def _layouts(dtype, rng):
    """Arrays of `dtype` in every layout a mask arrives in: contiguous, Fortran
    order, strided, 0-d, empty, unaligned and byte-swapped."""
    if dtype == np.bool_:  # raw bytes other than 0 and 1 too
        base = rng.integers(0, 4, 12, dtype=np.uint8).view(np.bool_)
    elif np.issubdtype(dtype, np.integer):
        info = np.iinfo(dtype)
        base = rng.integers(info.min, info.max, 12, dtype=dtype, endpoint=True)
    else:  # within int8, so that NumPy's own cast to int8 is defined
        base = rng.uniform(-100, 100, 12).astype(dtype)
    grid = base.reshape(3, 4)
    raw = np.zeros(base.nbytes + 1, np.uint8)
    unaligned = np.frombuffer(raw.data, dtype, count=base.size, offset=1)
    raw[1:] = base.view(np.uint8)
    yield from [base, grid, np.asfortranarray(grid), grid[:, ::2], base[3], base[:0],
                unaligned, base.astype(base.dtype.newbyteorder())]


@pytest.mark.parametrize("dtype", [np.bool_, np.int8, np.uint8, np.int16, np.int32, np.int64,
                                   np.uint64, np.float16, np.float32, np.float64])
def test_element_types_and_layouts_convert_as_numpy_casts_them(dtype):
    rng = np.random.default_rng(3)
    for arr in _layouts(dtype, rng):
        formatted = to_onnx(arr)
        expected = np.atleast_1d(arr.astype(np.float64))
        assert formatted.dtype == np.float64 and formatted.shape == expected.shape
        np.testing.assert_array_equal(formatted, expected)
        # bool and int8 go to int8 directly; the others through their float64 form.
        via = arr if arr.dtype in (np.bool_, np.int8) else expected
        with np.errstate(all="ignore"):  # int64 beyond int8: NumPy's own warning
            flat = via.astype(np.int8).reshape(-1)
            assert_vector(to_combine(arr), flat, np.int8)


def test_float64_array_passes_through_without_copy():
    mask = np.ones((2, 2))
    assert to_onnx(mask) is mask
    swapped = np.ones(2, dtype=">f8")  # float64, but not in native byte order
    assert to_onnx(swapped) is not swapped and to_onnx(swapped).dtype == np.float64


@pytest.mark.parametrize("mask", [
    np.array([1, 0], dtype=np.int8), np.array([True, False]), np.array([1.0, 0.0]),
    {"a": np.array([1, 0], dtype=np.int8)},
])
def test_combine_form_never_aliases_its_input(mask):
    # The combined masks go to the core library; the allow-all mask must survive them.
    out = to_combine(mask)
    out[:] = 7
    source = mask["a"] if isinstance(mask, dict) else mask
    np.testing.assert_array_equal(source, [1, 0])


@pytest.mark.parametrize("mask, error", [
    ({"a": [1], "b": None}, ValueError),                  # None inside a structure
    ([[1, 0], [None]], ValueError),                        # ... at any depth
    ([np.ones((2, 2)), np.ones(2)], ValueError),          # different dimensionality
    ([np.array(1.0)], ValueError),                         # a 0-d array cannot be joined
    ("allow", ValueError),                                 # not a number
    ({"a": object()}, TypeError),
])
def test_unformattable_masks_raise_the_array_library_error(mask, error):
    for fmt in (to_onnx, to_combine):
        with pytest.raises(error) as info:
            fmt(mask)
        assert type(info.value) is error


def test_self_containing_mask_raises_recursion_error():
    loop = [1]
    loop.append(loop)
    with pytest.raises(RecursionError):
        to_onnx(loop)


def test_deeply_nested_mask_is_flattened():
    mask = [1]
    for _ in range(200):
        mask = [mask, [0]]
    assert to_combine(mask).tolist() == [1] + [0] * 200


# ------------------------------------------------------------------- alignment

@pytest.mark.parametrize("mask, target, expected", [
    (np.array([1, 0, 1, 0, 1], dtype=np.int8), 3, [1, 0, 1]),
    (np.array([0, 0, 1], dtype=np.int8), 5, [0, 0, 1, 1, 1]),
    (np.array([0, 1, 0, 1, 0, 1], dtype=np.int8)[::2], 5, [0, 0, 0, 1, 1]),  # strided
    (np.zeros(0, dtype=np.int8), 2, [1, 1]),
])
def test_align_truncates_or_pads_with_ones(mask, target, expected):
    assert_vector(align(mask, target), expected, np.int8)


def test_align_returns_the_mask_itself_when_lengths_match():
    mask = np.array([1, 0, 1, 0, 1], dtype=np.int8)
    assert align(mask, 5) is mask
    assert align(mask, 3).base is mask  # truncation is a leading slice
    assert align(mask=mask, target_size=5) is mask


def test_align_pads_other_element_types_by_concatenation():
    assert_vector(align(np.array([True, False]), 3), [1, 0, 1], np.int8)
    with pytest.raises(ValueError):
        align(np.zeros((1, 2), dtype=np.int8), 4)  # a 2-d mask cannot take a 1-d padding


@pytest.mark.parametrize("target, given", [(3.0, "float"), (True, "bool"), ("3", "str"),
                                           (np.int64(3), "int64"), (None, "NoneType")])
def test_align_refuses_a_target_size_that_is_not_exactly_int(target, given):
    with pytest.raises(TypeError) as info:
        align(np.ones(3, dtype=np.int8), target)
    assert str(info.value) == (
        f"Argument 'target_size' has incorrect type (expected int, got {given})")


# ----------------------------------------------------------------- combination

def test_teacher_mask_is_combined_with_the_allow_all_mask(combine_calls):
    proc = with_teacher_mask([1, 0, 1])
    result = mask_of(proc, None)
    (teacher, sim), = combine_calls
    assert_vector(teacher, [1, 0, 1], np.int8)
    assert_vector(sim, [1, 1, 1], np.int8)
    assert_vector(result, [1, 0, 1], np.float64)


def test_teacher_is_asked_with_the_observation_and_previous_action():
    proc = with_teacher_mask(None)
    obs, previous = {"a": np.zeros(1)}, np.int64(2)
    mask_of(proc, None, obs, previous)
    (seen_obs, seen_previous), = proc.teacher.asked
    assert seen_obs is obs and seen_previous is previous


@pytest.mark.parametrize("teacher_mask, sim_mask, custom, teacher_seen, sim_seen, result", [
    ([1, 0, 1], [1, 1, 0, 0, 1], False, [1, 0, 1, 1, 1], [1, 1, 0, 0, 1], [1, 0, 0, 0, 1]),
    ([1, 0, 1, 0, 0], [0, 1, 1], False, [1, 0, 1, 0, 0], [0, 1, 1, 1, 1], [0, 0, 1, 0, 0]),
    (None, [0, 1, 0], False, [1, 1, 1], [0, 1, 0], [0, 1, 0]),
    ([1, 0, 1], [0, 0, 0], True, [1, 0, 1], [1, 1, 1], [1, 0, 1]),  # custom action space
    (None, None, True, [1, 1, 1], [1, 1, 1], [1, 1, 1]),
    ({"x": [1, 0], "y": [1]}, np.array([[1, 1, 0]]), False, [1, 0, 1], [1, 1, 0], [1, 0, 0]),
], ids=["pad-teacher", "pad-sim", "no-teacher-mask", "custom-space", "nothing", "structured"])
def test_mask_combination(combine_calls, teacher_mask, sim_mask, custom, teacher_seen, sim_seen,
                          result):
    proc = with_teacher_mask(teacher_mask, custom=custom)
    combined = mask_of(proc, sim_mask)
    (teacher, sim), = combine_calls
    assert_vector(teacher, teacher_seen, np.int8)
    assert_vector(sim, sim_seen, np.int8)
    assert_vector(combined, result, np.float64)


def test_controller_mask_is_the_simulator_mask_aligned_against_allow_all(combine_calls):
    class Ctl(doubles.Controller):
        keys = []

    proc = processor(controller=Ctl)
    assert_vector(mask_of(proc, [0, 1]), [0, 1, 1], np.float64)
    assert [[m.tolist() for m in call] for call in combine_calls] == [[[1, 1, 1], [0, 1, 1]]]


def test_combined_mask_keeps_the_shape_combine_masks_returns():
    grid = np.ones((2, 2))
    with mock.patch.object(corvel.space_utils, "combine_masks", return_value=grid):
        assert mask_of(with_teacher_mask(None), None) is grid


def test_class_level_operations_are_not_taken_from_the_subclass(combine_calls):
    class Custom(BaseSkillProcessor):
        @staticmethod
        def _format_action_mask_for_combine(mask):
            raise AssertionError("subclass formatter used")

        _format_action_mask_for_onnx = _align_mask_length = _format_action_mask_for_combine

    proc = with_teacher_mask([1, 0, 1])
    proc.__class__ = Custom
    assert_vector(mask_of(proc, [0, 1, 1, 0]), [0, 0, 1, 0], np.float64)


@pytest.mark.parametrize("target", ["teacher", "custom", "combine"])
def test_collaborator_failures_propagate_unchanged(target):
    proc = with_teacher_mask([1, 1, 1])
    error = LookupError("boom")
    if target == "teacher":
        async def failing(obs, previous_action):
            raise error
        proc.teacher.compute_action_mask = failing
        patch = mock.patch.object(proc.context.skill, "has_custom_action_space",
                                  side_effect=AssertionError("asked after the failure"))
    elif target == "custom":
        patch = mock.patch.object(proc.context.skill, "has_custom_action_space",
                                  side_effect=error)
    else:
        patch = mock.patch.object(corvel.space_utils, "combine_masks", side_effect=error)
    with patch, pytest.raises(LookupError) as info:
        mask_of(proc, None)
    assert info.value is error


def test_sim_mask_with_none_inside_fails_with_the_array_library_error():
    with pytest.raises(ValueError):
        mask_of(with_teacher_mask(None), {"a": [1, 1], "b": None})


# ------------------------------------------------------ class-level operations

@contextlib.contextmanager
def class_spy(name):
    """Patches the class-level operation `name` with a spy; yields what it saw."""
    seen = []
    original = getattr(BaseSkillProcessor, name)

    def spy(mask):
        seen.append(mask)
        return original(mask)

    with mock.patch.object(BaseSkillProcessor, name, spy):
        yield seen


def test_class_level_operations_patched_on_the_class_are_used(combine_calls):
    with class_spy("_format_action_mask_for_combine") as seen:
        assert_vector(mask_of(with_teacher_mask([1, 0, 1]), None), [1, 0, 1], np.float64)
    assert len(seen) == 2  # the teacher's mask, then the simulator's

    calls = []
    original_onnx = BaseSkillProcessor._format_action_mask_for_onnx
    with mock.patch.object(BaseSkillProcessor, "_format_action_mask_for_onnx",
                           lambda m: calls.append(1) or original_onnx(m)):
        BaseSkillProcessor._format_action_mask_for_onnx({"a": [1, 0], "b": {"c": [1]}})
    assert len(calls) == 7  # every value at every level of the recursion goes through the class


@pytest.mark.parametrize("dtype", [np.int8, np.bool_, np.float64])
def test_the_class_formatter_runs_for_every_mask_element_type(dtype):
    teacher_mask = np.array([1, 0, 1], dtype)
    sim_mask = np.array([1, 1, 0], dtype)
    proc = with_teacher_mask(teacher_mask)
    with class_spy("_format_action_mask_for_onnx") as seen:
        assert_vector(mask_of(proc, sim_mask), [1, 0, 0], np.float64)
        assert_vector(to_combine(teacher_mask), [1, 0, 1], np.int8)
    # The teacher's mask, the simulator's, the combination; then the direct call.
    assert [m.tolist() for m in seen] == [[1, 0, 1], [1, 1, 0], [1, 0, 0], [1, 0, 1]]
    assert seen[0] is teacher_mask and seen[1] is sim_mask and seen[3] is teacher_mask




def mutating(kind, change):
    """A dictionary mask whose first value changes the dictionary when NumPy reads it."""
    mask = kind()

    class Value:
        def __array__(self, dtype=None, copy=None):
            if change == "add":
                mask["c"] = [1]
            else:  # the same size, another key
                del mask["a"]
                mask["z"] = [1]
            return np.ones(1, dtype)

    mask["b"] = Value()
    mask["a"] = [0]
    return mask


def outcome(fn):
    try:
        return fn().tolist()
    except RuntimeError as e:
        return str(e)


@pytest.mark.parametrize("kind", [dict, collections.OrderedDict])
@pytest.mark.parametrize("change", ["add", "replace"])
def test_a_dictionary_changed_while_formatted_fails_as_iterating_it_does(kind, change):
    python = outcome(lambda: np.concatenate(
        [np.asarray(v, np.float64) for v in mutating(kind, change).values()]))
    if kind is dict and change == "add":
        assert python == "dictionary changed size during iteration"
    assert outcome(lambda: to_onnx(mutating(kind, change))) == python
    assert outcome(lambda: to_combine(mutating(kind, change))) == python
