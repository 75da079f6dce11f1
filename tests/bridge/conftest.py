"""Bridge tests: puts the test-only extension `_bridge_probe` on the path.

The probe is built separately (`make probe`, into build/probe); KAVIO_PROBE_DIR
points the tests at another build, for instance the sanitizer one.
"""
import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROBE_DIR = os.environ.get("KAVIO_PROBE_DIR") or os.path.join(ROOT, "build", "probe")
if PROBE_DIR not in sys.path:
    sys.path.insert(0, PROBE_DIR)


@pytest.fixture(scope="session")
def bp():
    """The `_bridge_probe` module; every bridge test fails loudly without it."""
    try:
        import _bridge_probe
    except ImportError as e:
        pytest.fail(f"cannot import the bridge probe `_bridge_probe` from {PROBE_DIR}: {e}\n"
                    "build it with `make probe`, or set KAVIO_PROBE_DIR to its build "
                    "directory", pytrace=False)
    return _bridge_probe
