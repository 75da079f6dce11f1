"""Observation and action spaces.

Every space knows its flat form (``flatten`` / ``flatten_sample``) and the
shape of the action mask that goes with it (``get_action_mask_space`` /
``get_no_action_mask``).  ``from_json`` builds a space from the description
used in agent files.
"""
from __future__ import annotations

import numpy as np

__all__ = ["Space", "Discrete", "Box", "MultiDiscrete", "MultiBinary",
           "Tuple", "Dict", "from_json"]


class Space:
    shape = None
    dtype = None

    def flatten(self) -> "Box":
        raise NotImplementedError

    def flatten_sample(self, sample) -> np.ndarray:
        raise NotImplementedError

    def get_action_mask_space(self) -> "Space":
        raise NotImplementedError

    def get_no_action_mask(self):
        raise NotImplementedError

    def _key(self):
        raise NotImplementedError

    def __eq__(self, other):
        return type(self) is type(other) and self._key() == other._key()

    def __hash__(self):
        return hash((type(self).__name__, repr(self)))


def _unit_box(size: int) -> "Box":
    return Box(0.0, 1.0, shape=(size,), dtype=np.float32)


def _one_hot(index, n: int) -> np.ndarray:
    out = np.zeros(n, dtype=np.float32)
    out[int(np.asarray(index).reshape(-1)[0])] = 1.0
    return out


class Discrete(Space):
    def __init__(self, n: int):
        self.n = int(n)
        if self.n <= 0:
            raise ValueError(f"Discrete needs a positive number of choices, got {n}")
        self.shape = ()
        self.dtype = np.dtype(np.int64)

    def flatten(self):
        return _unit_box(self.n)

    def flatten_sample(self, sample):
        return _one_hot(sample, self.n)

    def get_action_mask_space(self):
        return MultiBinary(self.n)

    def get_no_action_mask(self):
        return np.ones(self.n, dtype=np.int8)

    def _key(self):
        return self.n

    def __repr__(self):
        return f"Discrete({self.n})"


class Box(Space):
    def __init__(self, low, high, shape=None, dtype=np.float32):
        self.dtype = np.dtype(dtype)
        if shape is None:
            shape = np.broadcast_shapes(np.shape(low), np.shape(high))
        self.shape = tuple(int(s) for s in shape)
        self.low = np.broadcast_to(np.asarray(low, dtype=self.dtype), self.shape).copy()
        self.high = np.broadcast_to(np.asarray(high, dtype=self.dtype), self.shape).copy()
        lo = self.low.astype(np.float64)
        hi = self.high.astype(np.float64)
        # Mid point and half range, used to map [-1, 1] into the bounds.
        if np.all(np.isfinite(lo)) and np.all(np.isfinite(hi)):
            self._mid = (hi + lo) / 2.0
            self._half = (hi - lo) / 2.0
        else:
            self._mid = self._half = None

    @property
    def size(self) -> int:
        return int(np.prod(self.shape))

    def is_bounded(self) -> bool:
        return self._mid is not None

    def unsquash(self, action):
        """Map an action from [-1, 1] into [low, high]."""
        if self._mid is None:
            return np.asarray(action).astype(self.dtype, copy=False)
        a = self._mid + np.asarray(action, dtype=np.float64) * self._half
        return np.clip(a, self.low, self.high).astype(self.dtype, copy=False)

    def flatten(self):
        return Box(self.low.reshape(-1), self.high.reshape(-1),
                   shape=(self.size,), dtype=np.float32)

    def flatten_sample(self, sample):
        return np.asarray(sample, dtype=np.float32).reshape(-1)

    def get_action_mask_space(self):
        return MultiBinary(1)

    def get_no_action_mask(self):
        return np.ones(1, dtype=np.int8)

    def _key(self):
        return (self.shape, self.dtype, self.low.tobytes(), self.high.tobytes())

    def __repr__(self):
        def bound(a):
            if a.size and np.all(a == a.flat[0]):
                return str(a.flat[0])
            return np.array2string(a, separator=", ")
        return f"Box({bound(self.low)}, {bound(self.high)}, {self.shape}, {self.dtype})"


class MultiDiscrete(Space):
    def __init__(self, nvec):
        self.nvec = np.asarray(nvec, dtype=np.int64)
        if self.nvec.size == 0 or np.any(self.nvec <= 0):
            raise ValueError(f"MultiDiscrete needs positive choice counts, got {nvec}")
        self.shape = self.nvec.shape
        self.dtype = np.dtype(np.int64)
        self._total = int(self.nvec.sum())

    def flatten(self):
        return _unit_box(self._total)

    def flatten_sample(self, sample):
        out = np.zeros(self._total, dtype=np.float32)
        offset = 0
        for k, v in zip(self.nvec.reshape(-1), np.asarray(sample).reshape(-1)):
            out[offset + int(v)] = 1.0
            offset += int(k)
        return out

    def get_action_mask_space(self):
        return MultiBinary(self._total)

    def get_no_action_mask(self):
        return np.ones(self._total, dtype=np.int8)

    def _key(self):
        return (self.shape, self.nvec.tobytes())

    def __repr__(self):
        return f"MultiDiscrete({self.nvec.tolist()})"


class MultiBinary(Space):
    def __init__(self, n):
        self.n = n if isinstance(n, int) else tuple(int(s) for s in n)
        self.shape = (n,) if isinstance(n, int) else self.n
        self.dtype = np.dtype(np.int8)

    @property
    def size(self) -> int:
        return int(np.prod(self.shape))

    def flatten(self):
        return _unit_box(self.size)

    def flatten_sample(self, sample):
        return np.asarray(sample, dtype=np.float32).reshape(-1)

    def get_action_mask_space(self):
        return MultiBinary(self.n)

    def get_no_action_mask(self):
        return np.ones(self.shape, dtype=np.int8)

    def _key(self):
        return self.shape

    def __repr__(self):
        return f"MultiBinary({self.n})"


def _concat_boxes(boxes) -> Box:
    if not boxes:
        return Box(np.zeros(0), np.zeros(0), shape=(0,), dtype=np.float32)
    low = np.concatenate([b.low for b in boxes])
    high = np.concatenate([b.high for b in boxes])
    return Box(low, high, shape=low.shape, dtype=np.float32)


def _concat_samples(parts) -> np.ndarray:
    if len(parts) == 1:
        return parts[0]
    if not parts:
        return np.zeros(0, dtype=np.float32)
    return np.concatenate(parts)


class Tuple(Space):
    """Ordered composite space; has no shape of its own (``shape`` is None)."""

    def __init__(self, spaces):
        self.spaces = tuple(spaces)
        for s in self.spaces:
            if not isinstance(s, Space):
                raise TypeError(f"Tuple parts must be spaces, got {s!r}")

    def __getitem__(self, index):
        return self.spaces[index]

    def __len__(self):
        return len(self.spaces)

    def flatten(self):
        return _concat_boxes([s.flatten() for s in self.spaces])

    def flatten_sample(self, sample):
        return _concat_samples([s.flatten_sample(x) for s, x in zip(self.spaces, sample)])

    def get_action_mask_space(self):
        return Tuple(s.get_action_mask_space() for s in self.spaces)

    def get_no_action_mask(self):
        return tuple(s.get_no_action_mask() for s in self.spaces)

    def _key(self):
        return self.spaces

    def __repr__(self):
        return "Tuple(" + ", ".join(repr(s) for s in self.spaces) + ")"


class Dict(Space):
    """Keyed composite space; keys keep their insertion order.  No shape."""

    def __init__(self, spaces=None, **kwargs):
        items = dict(spaces or {})
        items.update(kwargs)
        for k, s in items.items():
            if not isinstance(s, Space):
                raise TypeError(f"Dict entry {k!r} must be a space, got {s!r}")
        self.spaces = items

    def __getitem__(self, key):
        return self.spaces[key]

    def __contains__(self, key):
        return key in self.spaces

    def __len__(self):
        return len(self.spaces)

    def keys(self):
        return self.spaces.keys()

    def items(self):
        return self.spaces.items()

    def flatten(self):
        return _concat_boxes([s.flatten() for s in self.spaces.values()])

    def flatten_sample(self, sample):
        return _concat_samples([s.flatten_sample(sample[k]) for k, s in self.spaces.items()])

    def get_action_mask_space(self):
        return Dict({k: s.get_action_mask_space() for k, s in self.spaces.items()})

    def get_no_action_mask(self):
        return {k: s.get_no_action_mask() for k, s in self.spaces.items()}

    def _key(self):
        return tuple(self.spaces.items())

    def __repr__(self):
        return "Dict(" + ", ".join(f"{k!r}: {s!r}" for k, s in self.spaces.items()) + ")"


def from_json(desc) -> Space:
    """Build a space from its agent-file description, e.g. {"type": "Discrete", "n": 3}."""
    if not isinstance(desc, dict) or "type" not in desc:
        raise ValueError(f"A space description needs a 'type': {desc!r}")
    kind = desc["type"]
    if kind == "Discrete":
        return Discrete(desc["n"])
    if kind == "Box":
        return Box(desc.get("low", -np.inf), desc.get("high", np.inf),
                   shape=desc.get("shape"), dtype=desc.get("dtype", "float32"))
    if kind == "MultiDiscrete":
        return MultiDiscrete(desc["nvec"])
    if kind == "MultiBinary":
        n = desc["n"]
        return MultiBinary(n if isinstance(n, int) else tuple(n))
    if kind == "Tuple":
        return Tuple(from_json(d) for d in desc["spaces"])
    if kind == "Dict":
        return Dict({k: from_json(d) for k, d in desc["spaces"].items()})
    raise ValueError(f"Unknown space type {kind!r}")
