"""The stand-in's agents; sensors are not normalised."""
from kavio_core import _overlay

_overlay.run_standin(globals(), "agent", "agent.py")


def _normalize_sample(self, value):
    return value


Sensor.normalize_sample = _normalize_sample  # noqa: F821
