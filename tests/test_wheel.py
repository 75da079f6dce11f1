"""The wheel that `make wheel` leaves in dist/ for the running interpreter: what
it holds and declares, and a fresh virtual environment that takes the package
only from it, as a binary, and runs the example host and both console scripts.

Without such a wheel these tests are skipped, unless KAVIO_REQUIRE_WHEELS=1
(as CI sets it after building the wheels): then they fail.
"""
import importlib.machinery
import json
import os
import re
import shutil
import subprocess
import sys
import tomllib
import zipfile
from email.parser import Parser

import pytest
from packaging.requirements import Requirement
from packaging.specifiers import SpecifierSet
from packaging.utils import canonicalize_name, parse_wheel_filename

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DIST = os.path.join(ROOT, "dist")
PACKAGE_SRC = os.path.join(ROOT, "src", "kavio_inference")
STANDIN = os.path.join(ROOT, "standin")
with open(os.path.join(ROOT, "pyproject.toml"), "rb") as _f:
    PYPROJECT = tomllib.load(_f)
VERSION = PYPROJECT["project"]["version"]
TAG = f"cp{sys.version_info[0]}{sys.version_info[1]}"
# Distributions that would mean the environment could compile the package.
BUILD_DISTRIBUTIONS = {"cmake", "ninja", "nanobind", "scikit-build-core", "scikit-build",
                       "meson", "meson-python", "pybind11", "cython", "ziglang"}
BUILD_PROGRAMS = re.compile(r"(cc|gcc|g\+\+|c\+\+|clang|clang\+\+|cmake|ninja|zig)(-[\d.]+)?")


def wheels_for_this_interpreter():
    if not os.path.isdir(DIST):
        return []
    return sorted(os.path.join(DIST, n) for n in os.listdir(DIST)
                  if n.startswith(f"kavio_inference-{VERSION}-{TAG}-{TAG}-") and n.endswith(".whl"))


@pytest.fixture(scope="module")
def wheel():
    found = wheels_for_this_interpreter()
    if not found:
        message = f"no kavio_inference {VERSION} wheel for {TAG} in {DIST} (make wheel)"
        if os.environ.get("KAVIO_REQUIRE_WHEELS") == "1":
            pytest.fail(message, pytrace=False)
        pytest.skip(message)
    assert len(found) == 1, f"more than one wheel for {TAG}: {found}"
    return found[0]


def read_member(wheel, name):
    with zipfile.ZipFile(wheel) as z:
        return z.read(name).decode("utf-8")


def dist_info(name):
    return f"kavio_inference-{VERSION}.dist-info/{name}"


def clean_env(**extra):
    """The environment a user's shell would give: none of this checkout's paths."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV", "PYTHONSTARTUP")}
    env.update(extra)
    return env


def run(cmd, timeout=120, **kwargs):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, **kwargs)


def test_wheel_is_manylinux_with_the_tag_auditwheel_reports(wheel):
    _, _, _, tags = parse_wheel_filename(os.path.basename(wheel))
    assert len(tags) == 1
    (tag,) = tags
    assert (tag.interpreter, tag.abi) == (TAG, TAG)
    assert re.fullmatch(r"manylinux_2_\d+_x86_64", tag.platform), tag.platform
    assert re.findall(r"^Tag: (.*)$", read_member(wheel, dist_info("WHEEL")), re.M) == [str(tag)]
    pytest.importorskip("auditwheel")
    shown = run([sys.executable, "-m", "auditwheel", "show", wheel])
    assert shown.returncode == 0, shown.stderr
    assert f'consistent with the following platform tag: "{tag.platform}"' in " ".join(shown.stdout.split())


def test_wheel_holds_the_package_with_its_stubs_and_nothing_else(wheel):
    sources = [n for n in os.listdir(PACKAGE_SRC) if n != "__pycache__"]
    modules = [n[:-len(".pyi")] for n in sources if n.endswith(".pyi")]
    assert len(modules) == 8 and "py.typed" in sources
    suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
    expected = {f"kavio_inference/{n}" for n in sources}
    expected |= {f"kavio_inference/{m}{suffix}" for m in modules}
    expected |= {dist_info(n) for n in ("METADATA", "WHEEL", "RECORD", "entry_points.txt")}
    with zipfile.ZipFile(wheel) as z:
        files = {n for n in z.namelist() if not n.endswith("/")}
    # Nothing of the stand-in core library, and no library grafted in beside the modules.
    assert files == expected


def test_wheel_declares_the_python_versions_dependencies_and_scripts(wheel):
    meta = Parser().parsestr(read_member(wheel, dist_info("METADATA")))
    project = PYPROJECT["project"]
    assert SpecifierSet(meta["Requires-Python"]) == SpecifierSet(project["requires-python"])
    declared = [Requirement(r) for r in project["dependencies"]]
    declared += [Requirement(f'{r}; extra == "{extra}"')
                 for extra, reqs in project["optional-dependencies"].items() for r in reqs]
    assert sorted(map(str, map(Requirement, meta.get_all("Requires-Dist")))) == sorted(map(str, declared))
    scripts = read_member(wheel, dist_info("entry_points.txt"))
    assert "kavio-prepare = kavio_inference.prepare:main" in scripts
    assert "kavio-check = kavio_inference.check:main" in scripts


@pytest.fixture(scope="module")
def venv(wheel, tmp_path_factory):
    """A fresh virtual environment of this interpreter with the package from
    the wheel (a binary, never built) and its dependencies from the package
    index; tqdm too, which the example host draws its progress bar with."""
    where = tmp_path_factory.mktemp("wheel-venv")
    home = where / "venv"
    base = getattr(sys, "_base_executable", sys.executable)
    made = run([base, "-m", "venv", str(home)], cwd=where, env=clean_env())
    assert made.returncode == 0, made.stderr
    python = str(home / "bin" / "python")
    report = where / "report.json"
    installed = run([python, "-m", "pip", "install", "--disable-pip-version-check",
                     "--find-links", DIST, "--only-binary", "kavio_inference", "--prefer-binary",
                     "--report", str(report), f"kavio_inference=={VERSION}", "tqdm"],
                    timeout=600, cwd=where, env=clean_env())
    assert installed.returncode == 0, installed.stdout + installed.stderr
    with open(report, encoding="utf-8") as f:
        return {"home": home, "python": python, "bin": home / "bin", "where": where,
                "report": json.load(f)}


def test_fresh_venv_takes_the_package_from_the_wheel_and_holds_no_build_toolchain(wheel, venv):
    items = {canonicalize_name(i["metadata"]["name"]): i for i in venv["report"]["install"]}
    ours = items["kavio-inference"]
    assert ours["download_info"]["url"] == "file://" + wheel
    # Nothing was built from source: every distribution came as a wheel.
    sdists = [n for n, i in items.items() if not i["download_info"]["url"].endswith(".whl")]
    assert not sdists
    listed = run([venv["python"], "-m", "pip", "list", "--format", "json"], env=clean_env())
    assert listed.returncode == 0, listed.stderr
    names = {canonicalize_name(d["name"]) for d in json.loads(listed.stdout)}
    assert {"kavio-inference", "numpy", "onnx", "onnxruntime"} <= names
    assert not names & BUILD_DISTRIBUTIONS
    assert not [p for p in os.listdir(venv["bin"]) if BUILD_PROGRAMS.fullmatch(p)]
    found = run([venv["python"], "-c",
                 "import importlib.util as u; print(u.find_spec('nanobind'), u.find_spec('kavio_core'))"],
                cwd=venv["where"], env=clean_env())
    assert found.returncode == 0, found.stderr
    # No nanobind, and no core library came with the package.
    assert found.stdout.split() == ["None", "None"]
    # Each compiled module loads from the venv (with a core library on the path).
    modules = sorted(n[:-len(".pyi")] for n in os.listdir(PACKAGE_SRC) if n.endswith(".pyi"))
    loaded = run([venv["python"], "-c",
                  "import importlib, sys\n"
                  "for m in sys.argv[1:]: print(importlib.import_module('kavio_inference.' + m).__file__)",
                  *modules], cwd=venv["where"], env=clean_env(PYTHONPATH=STANDIN))
    assert loaded.returncode == 0, loaded.stderr
    site = os.path.join(str(venv["home"]), "lib", f"python{sys.version_info[0]}.{sys.version_info[1]}",
                        "site-packages", "kavio_inference")
    suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
    assert loaded.stdout.split() == [os.path.join(site, m + suffix) for m in modules]


@pytest.fixture(scope="module")
def example_run(venv):
    """The example host run by the venv's interpreter on a copy of examples/,
    with the stand-in core library on PYTHONPATH as a user's own core library
    would be: the report it prints and the copy's folder (now with models)."""
    examples = venv["where"] / "examples"
    shutil.copytree(os.path.join(ROOT, "examples"), examples,
                    ignore=shutil.ignore_patterns("__pycache__", "checkpoints"))
    done = run([venv["python"], str(examples / "host.py")], timeout=300,
               cwd=venv["where"], env=clean_env(PYTHONPATH=STANDIN))
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout, examples


def test_example_host_runs_on_the_installed_wheel(example_run):
    report, _ = example_run
    assert "10 episodes x 200 steps = 2000 steps" in report
    assert "the agent beats the random policy" in report
    assert re.search(r"^wall bumps:\s+agent 0,", report, re.M), report


def test_console_scripts_run_from_the_installed_wheel(venv, example_run):
    _, examples = example_run
    agent = str(examples / "rover" / "agent.json")
    helped = run([str(venv["bin"] / "kavio-prepare"), "--help"], cwd=venv["where"], env=clean_env())
    assert helped.returncode == 0, helped.stderr
    assert helped.stdout.startswith("usage: kavio-prepare")
    checked = run([str(venv["bin"] / "kavio-check"), agent], cwd=venv["where"],
                  env=clean_env(PYTHONPATH=STANDIN))
    assert checked.returncode == 0, checked.stdout + checked.stderr
    assert f"core library: kavio_core imported from {os.path.join(STANDIN, 'kavio_core')}" in checked.stdout
    assert "packaged skill: rover; checked: rover, cruise, dock" in checked.stdout
    assert checked.stdout.rstrip().splitlines()[-1].startswith("OK")
    # Without a core library on the path the check says so: the wheel brings none.
    bare = run([str(venv["bin"] / "kavio-check"), agent], cwd=venv["where"], env=clean_env())
    assert bare.returncode == 1
    assert "the core library kavio_core is not importable" in bare.stdout + bare.stderr
