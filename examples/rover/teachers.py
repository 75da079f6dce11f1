"""Teachers of the rover agent (loaded by the agent file)."""
import collections

import numpy as np

from kavio_core.agent.skill.skill_teacher import SkillTeacher

SPEED_LIMIT = 2.0  # m/s


class CruiseTeacher(SkillTeacher):
    """Forbids the gear that would push the speed past the limit, whatever
    the model would like."""

    async def compute_action_mask(self, obs, previous_action):
        v = float(obs["velocity"].reshape(-1)[0])
        return np.array([v > -SPEED_LIMIT, True, v < SPEED_LIMIT], np.int8)


class RoverTeacher(SkillTeacher):
    """Leaves the selector's choice as it is and counts it (child position ->
    steps), so the host can report which skill ran.  The tally lives on the
    class: processors make a new teacher at every reset."""

    choices = collections.Counter()

    async def transform_action(self, obs, action):
        RoverTeacher.choices[int(action)] += 1
        return action
