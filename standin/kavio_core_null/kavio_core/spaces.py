"""The stand-in's spaces; a dictionary of one flat float32 vector flattens to that vector."""
from kavio_core import _overlay

_overlay.run_standin(globals(), "spaces.py")

_standin_dict_flatten = Dict.flatten_sample  # noqa: F821


def _dict_flatten_sample(self, sample):
    if len(sample) == 1:
        (value,) = sample.values()
        if type(value) is np.ndarray and value.dtype == np.float32 and value.ndim == 1:  # noqa: F821
            return value
    return _standin_dict_flatten(self, sample)


Dict.flatten_sample = _dict_flatten_sample  # noqa: F821
