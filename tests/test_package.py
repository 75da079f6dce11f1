"""The installed package as a whole: its files, the stubs beside the modules,
and importing each module."""
import importlib
import importlib.util
import logging
import os
import subprocess
import sys

import pytest

import kavio_inference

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
