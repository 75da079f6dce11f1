"""The interface of the modules as Python's own tools see it, from one table:
where each public name lives, each operation's signature and how it binds,
which operations are coroutine functions, which are static, and the
documentation they carry."""
import importlib
import inspect
import pickle
from typing import NamedTuple

import numpy as np
import pytest

import doubles


class Row(NamedTuple):
    module: str                     # kavio_inference.<module>
    owner: str | None               # the class holding `name`; None: a name of the module
    name: str | None                # the operation; None: the class `owner` itself
    signature: str | None = None    # as inspect shows it on the class, "(self, /" read "(self"
    is_async: bool | None = None    # a coroutine function, bound and unbound
    static: bool = False            # a static method: no self, bound or not
    example: tuple | None = None    # (arguments, result) of a call through an instance
    doc: str | None = None          # the whole docstring
    doc_start: str | None = None    # how the docstring begins


PROCESSOR = ("corvel", "BaseSkillProcessor")

ROWS = [
    # The public name of each module, where the package documents it.
    Row("kestin", "InferenceEngine", None),
    Row(*PROCESSOR, None, doc_start="Base class for skill processors"),
    Row("dremun", "ONNXSkillProcessor", None),
    Row("tilmar", "ONNXSelectorProcessor", None),
    Row("molvend", None, "create_dremun", "(context)", is_async=True),
    Row("sorvat", "ONNXInferenceEngine", None),
    Row("pavline", None, "ensure_onnx_model_has_action_mask",
        "(onnx_path, action_space=None, skill=None)", is_async=False),
    Row("halvic", "InferenceNetworkMgr", None),
    # The operations every skill processor shares.
    Row(*PROCESSOR, "init", "(self)", is_async=True),
    Row(*PROCESSOR, "execute", "(self, obs, sim_action_mask=None, explore=False, "
                               "previous_action=None, return_as_teacher_dict=False)",
        is_async=False),
    Row(*PROCESSOR, "process_sim_sensors",
        "(self, sensors, sim_action_mask=None, previous_action=None)", is_async=True),
    Row(*PROCESSOR, "compute_action_mask", "(self, kavio_obs, sim_action_mask, previous_action)",
        is_async=True, doc="Compute the action mask combining teacher mask and sim mask."),
    Row(*PROCESSOR, "_format_action_mask_for_onnx", "(mask)", is_async=False, static=True,
        example=((True,), [1.0]),
        doc="Flatten structured masks into the 1D float64 vector ONNX expects."),
    Row(*PROCESSOR, "_format_action_mask_for_combine", "(mask)", is_async=False, static=True,
        example=((True,), [1]),
        doc="Flatten structured masks to a 1D int8 vector for element-wise combine."),
    Row(*PROCESSOR, "_align_mask_length", "(mask, target_size)", is_async=False, static=True,
        example=((np.array([0], dtype=np.int8), 2), [0, 1]),
        doc="Pad or truncate a flat mask so element-wise combine is safe."),
    Row(*PROCESSOR, "process_action",
        "(self, sim_sensors, kavio_obs, action, sim_action_mask=None, unsquash_action=False)",
        is_async=True, doc="Process the action through the teacher."),
    Row(*PROCESSOR, "step",
        "(self, sim_sensors, sim_reward, _sim_terminated, _truncated, info, action)",
        is_async=True,
        doc="Takes the sim observation, reward, and terminated and returns the filtered obs, "
            "teacher reward, teacher success, and teacher terminated."),
    Row(*PROCESSOR, "reset", "(self)", is_async=True,
        doc="Reset is called when an episode is done."),
]

# The operations a class declares first, in the order it declares them.
DECLARED = [
    (*PROCESSOR, ["__init__", "init", "process_sim_sensors", "compute_action_mask",
                  "_align_mask_length", "_format_action_mask_for_combine",
                  "_format_action_mask_for_onnx", "process_action", "step", "reset", "is_done",
                  "execute"]),
]

SINGLETONS = {"None": None, "False": False, "True": True}

# A constructed instance of each class whose operations the table binds.
INSTANCES = {"BaseSkillProcessor": lambda cls: cls(doubles.make_context())}


def row_id(row):
    return ".".join(part for part in row[:3] if part)


def rows(predicate):
    return pytest.mark.parametrize("row", [r for r in ROWS if predicate(r)], ids=row_id)


def module_of(row):
    return importlib.import_module(f"kavio_inference.{row.module}")


def owner_of(row):
    return getattr(module_of(row), row.owner)


def target(row):
    """The table's object: the class, or the operation as the class (or the module) holds it."""
    holder = module_of(row) if row.owner is None else owner_of(row)
    return holder if row.name is None else getattr(holder, row.name)


def bound(row):
    """The operation as an instance of its class holds it."""
    cls = owner_of(row)
    return getattr(INSTANCES[row.owner](cls), row.name)


def is_method(row):
    return row.owner is not None and row.name is not None


def required(row):
    """The parameters the table's signature gives no default, self aside."""
    params = row.signature.strip("()").split(", ")
    return [p for p in params if p and "=" not in p and p != "self"]


@rows(lambda r: r.owner is None or r.name is None)
def test_public_names_live_in_their_module(row):
    obj = target(row)
    assert obj.__module__ == f"kavio_inference.{row.module}"
    assert pickle.loads(pickle.dumps(obj)) is obj  # found again by its module and name


@rows(lambda r: r.signature is not None)
def test_signatures(row):
    signature = inspect.signature(target(row))
    assert str(signature).replace("(self, /", "(self") == row.signature
    for param in signature.parameters.values():  # a default shown as None is None itself
        if repr(param.default) in SINGLETONS:
            assert param.default is SINGLETONS[repr(param.default)], param.name
    if is_method(row):
        # Bound to an instance the operation takes everything but self.
        shown = row.signature if row.static else "(" + row.signature[len("(self"):].lstrip(", ")
        assert str(inspect.signature(bound(row))) == shown


@rows(lambda r: r.signature is not None and required(r))
def test_a_missing_argument_is_refused_by_the_call_itself(row):
    *given, missing = required(row)
    operation = bound(row) if is_method(row) else target(row)
    with pytest.raises(TypeError, match=f"missing 1 required positional argument: '{missing}'"):
        # Refused before any coroutine exists: nothing here is awaited.
        operation(*[None] * len(given))


@rows(lambda r: r.is_async is not None)
def test_coroutine_functions(row):
    operations = [target(row)] + ([bound(row)] if is_method(row) else [])
    for operation in operations:
        assert inspect.iscoroutinefunction(operation) is row.is_async


@rows(lambda r: r.static)
def test_static_operations_take_no_self(row):
    assert isinstance(vars(owner_of(row))[row.name], staticmethod)
    assert bound(row) is target(row)
    args, result = row.example
    assert bound(row)(*args).tolist() == result


@rows(lambda r: r.doc is not None or r.doc_start is not None)
def test_documentation(row):
    doc = target(row).__doc__
    if row.doc is not None:
        assert doc == row.doc
    if row.doc_start is not None:
        assert doc.startswith(row.doc_start)


@pytest.mark.parametrize("module, owner, names", DECLARED,
                         ids=[f"{module}.{owner}" for module, owner, _ in DECLARED])
def test_operations_are_declared_in_order(module, owner, names):
    cls = getattr(importlib.import_module(f"kavio_inference.{module}"), owner)
    ops = [name for name, value in vars(cls).items()
           if callable(value) or isinstance(value, staticmethod)]
    assert ops[:len(names)] == names
