"""Skill nodes of the agent graph."""


def _instantiate(cls):
    return None if cls is None else cls()


class Skill:
    """A skill: its action space, the sim sensor space it reads, and the class
    implementing it (a teacher, or a controller for skills run by code)."""

    def __init__(self, name, action_space=None, *, teacher=None, controller=None,
                 remote=False, checkpoint_uri=None, custom_action_space=False,
                 children=None, sim_sensor_space=None):
        if teacher is not None and controller is not None:
            raise ValueError(f"Skill {name!r} cannot have both a teacher and a controller")
        self._name = name
        self._action_space = action_space
        self._sim_sensor_space = sim_sensor_space
        self._impl_cls = controller if controller is not None else teacher
        self._is_controller = controller is not None
        self._remote = bool(remote)
        self._checkpoint_uri = None if checkpoint_uri is None else str(checkpoint_uri)
        self._custom_action_space = bool(custom_action_space)
        self._children = list(children or [])

    def get_name(self):
        return self._name

    def is_controller(self):
        return self._is_controller

    def is_remote(self):
        return self._remote

    def get_impl_cls(self):
        return self._impl_cls

    def get_impl_cls_instance(self):
        """A new instance of the teacher or controller class (None without one)."""
        return _instantiate(self._impl_cls)

    def get_sim_sensor_space(self):
        return self._sim_sensor_space

    def set_sim_sensor_space(self, space):
        self._sim_sensor_space = space

    def get_action_space(self):
        return self._action_space

    def set_action_space(self, space):
        self._action_space = space

    def has_custom_action_space(self):
        return self._custom_action_space

    def get_checkpoint_uri(self):
        return self._checkpoint_uri

    def get_children(self):
        return list(self._children)

    def __repr__(self):
        return f"{type(self).__name__}({self._name!r})"


class SkillSelector(Skill):
    """Chooses one of its children; its action space defaults to one choice per child."""

    def __init__(self, name, action_space=None, **kwargs):
        super().__init__(name, action_space, **kwargs)
        if self._action_space is None and self._children:
            from kavio_core.spaces import Discrete
            self._action_space = Discrete(len(self._children))


class SkillCoordinatedSet(Skill):
    pass


class SkillCoordinatedPopulation(Skill):
    pass
