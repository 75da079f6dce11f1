"""Null core: the stand-in core library whose per-step conversions cost
(almost) nothing.

Only for measuring the runtime apart from the core library (bench/run.py
--core null). Everything is the stand-in's except what one step calls:
converting, filtering, normalising and flattening the sensors, combining
masks, the selector mask, unsquashing and the array conversion. Those hand
back their input, or a value prepared once, and so assume what the benchmark
feeds: sim sensors as a dictionary of sensor name to a flat float32 vector
already in the model's units.
"""
from kavio_core import _overlay

_overlay.extend_path(__path__)
_overlay.run_standin(globals(), "__init__.py")
