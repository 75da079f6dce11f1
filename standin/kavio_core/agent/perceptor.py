"""Perceptors derive extra sensor values from the agent's sensors."""
from kavio_core.agent.skill.skill import _instantiate


class SkillPerceptor:
    """Implementation base.  ``sensor_space`` maps each derived sensor name to
    its space; ``compute`` returns a dictionary with those names."""

    sensor_space = {}

    async def get_sensor_space(self):
        return dict(self.sensor_space)

    async def compute(self, sensors):
        return {}

    async def reset(self):
        return None


class Perceptor:
    """A perceptor node of the agent graph."""

    def __init__(self, name, impl_cls=None, remote=False):
        self._name = name
        self._impl_cls = impl_cls
        self._remote = bool(remote)

    def get_name(self):
        return self._name

    def is_remote(self):
        return self._remote

    def get_impl_cls(self):
        return self._impl_cls

    def get_impl_cls_instance(self):
        return _instantiate(self._impl_cls)

    def get_sensor_names(self):
        """Names of the sensors this perceptor adds."""
        return list(getattr(self._impl_cls, "sensor_space", {}) or {})

    def __repr__(self):
        return f"Perceptor({self._name!r})"
