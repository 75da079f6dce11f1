"""The installed package as a whole: its files, the stubs beside the modules,
and importing each module."""
import importlib
import importlib.util
import logging
import os
import subprocess
import sys

import numpy as np
import onnx
import pytest

import kavio_inference
import onnx_models
from kavio_core import spaces

MODULES = ["kestin", "corvel", "dremun", "tilmar", "molvend", "sorvat", "pavline", "halvic"]
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_installed_package_holds_the_eight_modules_their_stubs_and_the_tools():
    folder = os.path.dirname(kavio_inference.__file__)
    entries = sorted(e for e in os.listdir(folder) if e != "__pycache__")
    compiled = sorted(e.split(".")[0] for e in entries if e.endswith(".so"))
    stubs = sorted(e[:-4] for e in entries if e.endswith(".pyi"))
    assert compiled == stubs == sorted(MODULES)
    assert sorted(set(entries) - {e for e in entries if e.endswith((".so", ".pyi"))}) == [
        "__init__.py", "_tooling.py", "check.py", "prepare.py", "py.typed"]


def test_stubs_match_the_modules():
    tool = os.path.join(ROOT, "tools", "make_stubs.py")
    done = subprocess.run([sys.executable, tool, "--check"], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("name", MODULES)
def test_each_module_imports_with_its_logger(name):
    mod = importlib.import_module(f"kavio_inference.{name}")
    assert mod.__name__ == f"kavio_inference.{name}"
    assert mod.logger is logging.getLogger(f"kavio_inference.{name}")


def test_missing_core_name_fails_the_import_with_import_error(monkeypatch):
    import kavio_core.utils
    monkeypatch.delattr(kavio_core.utils, "space_utils")
    monkeypatch.delitem(sys.modules, "kavio_core.utils.space_utils")
    monkeypatch.setattr(kavio_core.utils, "__path__", [])  # the submodule cannot be found either
    spec = importlib.util.find_spec("kavio_inference.corvel")
    with pytest.raises(ImportError, match="space_utils"):
        spec.loader.exec_module(importlib.util.module_from_spec(spec))


def _run_an_engine(tmp_path):
    from kavio_inference import sorvat
    path = onnx_models.mlp(tmp_path / "m.onnx", obs_dim=4, n_out=3)
    out = sorvat.ONNXInferenceEngine(path).infer(np.zeros(4, np.float32))
    np.testing.assert_array_equal(out["action_dist_inputs"],
                                  onnx_models.reference_logits(path, np.zeros(4)))


def _add_a_mask_input(tmp_path):
    from kavio_inference import pavline
    path = onnx_models.mlp(tmp_path / "m.onnx", obs_dim=4, n_out=3)
    assert pavline.ensure_onnx_model_has_action_mask(path, spaces.Discrete(3)) is True
    assert [i.name for i in onnx.load(path).graph.input] == ["observation", "action_mask"]


# module, a collaborator its init imports, a use of the module already loaded
# that reaches its collaborators through the module's handle
AFTER_A_FAILED_REIMPORT = [
    ("sorvat", "onnxruntime", _run_an_engine),
    ("pavline", "onnx", _add_a_mask_input),
]


@pytest.mark.parametrize("name, collaborator, use", AFTER_A_FAILED_REIMPORT,
                         ids=[case[0] for case in AFTER_A_FAILED_REIMPORT])
def test_a_failed_reimport_leaves_the_loaded_module_serving(monkeypatch, tmp_path, name,
                                                            collaborator, use):
    importlib.import_module(f"kavio_inference.{name}")
    spec = importlib.util.find_spec(f"kavio_inference.{name}")
    with monkeypatch.context() as patch:
        patch.setitem(sys.modules, collaborator, None)
        with pytest.raises(ImportError, match=collaborator):
            spec.loader.exec_module(importlib.util.module_from_spec(spec))
    use(tmp_path)
