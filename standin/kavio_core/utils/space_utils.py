"""Helpers for sensor dictionaries, spaces, masks and actions."""
import inspect
import typing

import numpy as np

from kavio_core import spaces

TypeKavioSpace = typing.Union[spaces.Discrete, spaces.Box, spaces.MultiDiscrete,
                              spaces.MultiBinary, spaces.Tuple, spaces.Dict]


async def _maybe_await(value):
    return await value if inspect.isawaitable(value) else value


async def get_kavio_space_info(sim_sensor_space, sensors, perceptors, skill_group_processors):
    """Space of the sensor dictionary: every agent sensor, in agent order, then
    the sensors each perceptor adds.  ``sim_sensor_space`` is used only when
    the agent declares no sensors."""
    if sensors:
        entries = {s.name: s.space for s in sensors}
    elif isinstance(sim_sensor_space, spaces.Dict):
        entries = dict(sim_sensor_space.spaces)
    else:
        entries = {}
    for perceptor in perceptors or []:
        get_space = getattr(perceptor, "get_sensor_space", None)
        if get_space is not None:
            entries.update(await _maybe_await(get_space()))
    return spaces.Dict(entries)


def filter_space(space, keys):
    """Dict space of the named entries, in the order of ``keys``."""
    return spaces.Dict({k: space.spaces[k] for k in keys})


async def convert_sim_sensors_to_kavio_sensors(sensors, sim_sensor_space, agent_sensors,
                                               perceptors, skill_group_processors):
    """A new dictionary sensor name -> array.

    ``sensors`` is either a mapping keyed by sensor name or a flat array that
    holds the agent's sensors one after the other (each ``sensor.size``
    values).  Perceptor outputs are added after the agent's sensors.
    """
    if isinstance(sensors, dict):
        if agent_sensors:
            result = {s.name: np.asarray(sensors[s.name]) for s in agent_sensors}
        else:
            result = {k: np.asarray(v) for k, v in sensors.items()}
    else:
        flat = np.asarray(sensors).reshape(-1)
        expected = sum(s.size for s in agent_sensors)
        if flat.size != expected:
            raise ValueError(f"Sim sensors hold {flat.size} values, the agent's sensors need {expected}")
        result = {}
        offset = 0
        for s in agent_sensors:
            part = flat[offset:offset + s.size]
            result[s.name] = part.reshape(s.shape) if s.shape is not None else part
            offset += s.size
    for perceptor in perceptors or []:
        derived = await _maybe_await(perceptor.compute(result))
        for k, v in (derived or {}).items():
            result[k] = np.asarray(v)
    return result


def filter_sample(sample, keys):
    """A new dictionary of the entries of ``sample`` named in ``keys`` (missing ones are left out)."""
    return {k: sample[k] for k in keys if k in sample}


def combine_masks(a, b):
    """Element-wise AND of two masks, as int8."""
    return np.minimum(np.asarray(a), np.asarray(b)).astype(np.int8, copy=False)


def compute_selector_action_mask(skill, previous_action):
    """A selector may choose any of its children."""
    return np.ones(len(skill.get_children()), dtype=np.int8)


def unsquash_action(action, action_space):
    """Map an action from the model's [-1, 1] range into ``action_space``:
    box parts are scaled into their bounds, discrete parts are unchanged."""
    if isinstance(action_space, spaces.Box):
        return action_space.unsquash(action)
    if isinstance(action_space, spaces.Tuple):
        return tuple(unsquash_action(a, s) for a, s in zip(action, action_space.spaces))
    if isinstance(action_space, spaces.Dict):
        return {k: unsquash_action(action[k], s) for k, s in action_space.spaces.items()}
    return action


def make_np_array(x):
    return np.asarray(x)
