# `make run`: set everything up and run the example host program.
# `make test`: set everything up and run the whole test suite.
# Both use CPython 3.12 in .venv; PY=3.13 uses CPython 3.13 in .venv-3.13.
# `make wheel`: the wheels for every supported Python, in dist/.
# `make test-min`: the suite on the wheel with the oldest dependencies declared.
PYTHONS   := 3.12 3.13
PY        ?= 3.12
ifeq ($(filter $(PY),$(PYTHONS)),)
$(error PY=$(PY) is not supported: choose one of $(PYTHONS))
endif
# 3.12 keeps the plain names; every other version has its own venv and builds.
SUFFIX    := $(if $(filter 3.12,$(PY)),,-$(PY))
VENV      := .venv$(SUFFIX)
VPY       := $(abspath $(VENV))/bin/python
PROBE_DIR := build/probe$(SUFFIX)
TAG       := cp$(subst .,,$(PY))
MIN_VENV  := .venv-min-$(PY)
MIN_PY    := $(abspath $(MIN_VENV))/bin/python
JOBS      ?= 2
export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)
export KAVIO_PROBE_DIR := $(abspath $(PROBE_DIR))

.PHONY: all setup install probe test run bench bench-ray asan wheel wheel-one test-min clean

all: test

$(VENV)/.ready: requirements-dev.txt
	python=$$(sh tools/find_python.sh $(PY)) && "$$python" -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip
	$(VPY) -m pip install -q -r requirements-dev.txt
	touch $@

setup: $(VENV)/.ready

# Builds the eight modules (warnings are errors here) and installs the package.
install: setup
	$(VPY) -m pip install -q --no-build-isolation --no-deps --no-compile \
		-Ccmake.define.KAVIO_WARNINGS_AS_ERRORS=ON .

# The bridge's test-only extension, never installed.
probe: setup
	$(VPY) -m cmake -S . -B $(PROBE_DIR) -G Ninja -DPython_EXECUTABLE=$(VPY) \
		-DKAVIO_BUILD_BRIDGE_TESTS=ON -DKAVIO_WARNINGS_AS_ERRORS=ON >/dev/null
	$(VPY) -m cmake --build $(PROBE_DIR) --target _bridge_probe

test: install probe
	$(VPY) -m pytest -q

run: install
	$(VPY) examples/host.py

bench: install
	$(VPY) bench/run.py $(BENCH_ARGS)

# The Ray evaluation at 1 and 2 actors (about half a minute; not part of `bench`).
bench-ray: install
	$(VPY) bench/ray_scaling.py $(RAY_BENCH_ARGS)

asan: setup
	PYTHON=$(VPY) KAVIO_ASAN_DIR=$(abspath build/asan$(SUFFIX)) sh tests/bridge/run_asan.sh

# One wheel per supported Python. Each is built like `make install` builds
# (same toolchain from requirements-dev.txt, same build directory, so the
# modules tested are the ones shipped), then auditwheel checks what the
# modules link against and gives the wheel the manylinux tag it finds.
wheel:
	@for v in $(PYTHONS); do $(MAKE) --no-print-directory wheel-one PY=$$v || exit 1; done

wheel-one: setup
	rm -rf build/wheel$(SUFFIX)
	$(VPY) -m pip wheel -q --no-build-isolation --no-deps \
		-Ccmake.define.KAVIO_WARNINGS_AS_ERRORS=ON -w build/wheel$(SUFFIX) .
	mkdir -p dist
	rm -f dist/kavio_inference-*-$(TAG)-$(TAG)-*.whl
	PATH="$(abspath $(VENV))/bin:$$PATH" $(VPY) -m auditwheel repair -w dist build/wheel$(SUFFIX)/kavio_inference-*-$(TAG)-$(TAG)-*.whl

# The whole suite against this Python's wheel, installed from dist/ into a
# venv that holds the oldest version of every dependency that pyproject.toml
# admits for this Python (tools/min_requirements.py) and no build toolchain.
# The wheel itself is tested with current dependencies by tests/test_wheel.py.
test-min: wheel-one probe
	rm -rf $(MIN_VENV)
	python=$$(sh tools/find_python.sh $(PY)) && "$$python" -m venv $(MIN_VENV)
	$(VPY) tools/min_requirements.py > $(MIN_VENV)/requirements.txt
	$(MIN_PY) -m pip install -q --only-binary :all: -r $(MIN_VENV)/requirements.txt
	$(MIN_PY) -m pip install -q --no-deps --no-index dist/kavio_inference-*-$(TAG)-$(TAG)-*.whl
	$(MIN_PY) -m pip check
	$(MIN_PY) tools/min_requirements.py --verify
	$(MIN_PY) -m pytest -q --ignore=tests/test_wheel.py

clean:
	rm -rf build dist .venv .venv-*
