"""Base classes for the code that goes with a skill.

A teacher filters and transforms a skill's sensors, masks and transforms its
actions and judges its steps; a controller additionally computes the action
itself (``compute_action``).  Every operation is a coroutine; the defaults
are neutral so that subclasses override only what they need.
"""


class SkillTeacher:
    async def filtered_sensor_space(self):
        """Names of the sensors the skill observes; empty means all of them."""
        return []

    async def transform_sensors(self, obs, action):
        return obs

    async def compute_action_mask(self, obs, previous_action):
        return None

    async def transform_action(self, obs, action):
        return action

    async def compute_reward(self, obs, action, sim_reward):
        return float(sim_reward)

    async def compute_success_criteria(self, obs, action):
        return False

    async def compute_termination(self, obs, action):
        return False

    async def compute_action(self, obs, previous_action):
        raise NotImplementedError(f"{type(self).__name__} does not compute actions")

    async def reset(self):
        return None


class SkillController(SkillTeacher):
    """A skill implemented by code: subclasses implement ``compute_action``."""
