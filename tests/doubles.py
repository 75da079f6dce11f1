"""Stand-ins for a skill processor's collaborators, shared by the tests: a
network manager whose remote calls can be awaited, a teacher and a controller
that observe the sensors they name, a perceptor, and the context a processor
is constructed with."""
import numpy as np

from kavio_core import spaces
from kavio_core.agent.agent import Agent, Sensor
from kavio_core.agent.perceptor import SkillPerceptor
from kavio_core.agent.skill.skill import Skill
from kavio_core.agent.skill.skill_teacher import SkillController, SkillTeacher
from kavio_core.networking.config.skill_processor_context import SkillProcessorContext
from kavio_core.networking.network_mgr import NetworkMgr


class AwaitableMgr(NetworkMgr):
    """Remote calls hand back their coroutine for the caller to await."""

    def _call_method(self, attr, *args, **kwargs):
        return attr(*args, **kwargs)


class Teacher(SkillTeacher):
    """Observes the sensors named in `keys` (empty or None: all of them)."""
    keys = ["b"]

    async def filtered_sensor_space(self):
        return self.keys


class Controller(SkillController):
    """Observes the sensors named in `keys`."""
    keys = ["a"]

    async def filtered_sensor_space(self):
        return self.keys


class Doubler(SkillPerceptor):
    """Adds the sensor `double`: twice the sensor `a`."""
    sensor_space = {"double": spaces.Box(-2, 2, shape=(2,))}

    async def compute(self, sensors):
        return {"double": 2 * np.asarray(sensors["a"])}


def default_sensors():
    return [Sensor("a", shape=(2,), low=-1, high=1), Sensor("b", shape=(1,))]


def make_context(*, skill_name="drive", sensors=None, teacher=Teacher, controller=None,
                 remote=False, action_space=None, custom_action_space=False, perceptors=None,
                 name=None, network_mgr=None):
    """The context of a one-skill agent: the skill `skill_name` (Discrete(3) unless
    `action_space` is given) implemented by `controller` when given, else by
    `teacher`; the sensors default to a (a bounded box of two) and b."""
    action_space = spaces.Discrete(3) if action_space is None else action_space
    skill = Skill(skill_name, action_space, teacher=None if controller else teacher,
                  controller=controller, remote=remote, custom_action_space=custom_action_space)
    agent = Agent(default_sensors() if sensors is None else sensors, [skill], skill_name,
                  perceptors=perceptors)
    network_mgr = AwaitableMgr({}) if network_mgr is None else network_mgr
    return SkillProcessorContext(agent, skill, network_mgr, False, False, False, name=name)


# ------------------------------------------------------- model sessions

class CountingRun:
    """A callable that counts its calls and forwards them."""

    def __init__(self, run):
        self.run, self.calls = run, 0

    def __call__(self, *args, **kwargs):
        self.calls += 1
        return self.run(*args, **kwargs)


class SessionProxy:
    """Stands for a session, forwarding everything and counting its runs."""
    def __init__(self, session):
        self._session = session
        self.runs = 0

    def run(self, *args, **kwargs):
        self.runs += 1
        return self._session.run(*args, **kwargs)

    def __getattr__(self, name):
        return getattr(self._session, name)
