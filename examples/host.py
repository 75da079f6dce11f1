"""Example host program.

For now it loads every module of the package, builds a skill processor for a
small in-code agent of the core library and initialises it: teacher, spaces
and the observation the skill's model will receive.
"""
import asyncio
import importlib
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "standin"))

from kavio_core import spaces  # noqa: E402
from kavio_core.agent.agent import Agent, Sensor  # noqa: E402
from kavio_core.agent.skill.skill import Skill  # noqa: E402
from kavio_core.agent.skill.skill_teacher import SkillTeacher  # noqa: E402
from kavio_core.networking.config.skill_processor_context import SkillProcessorContext  # noqa: E402

MODULES = ["kestin", "corvel", "dremun", "tilmar", "molvend", "sorvat", "pavline", "halvic"]


class Teacher(SkillTeacher):
    async def filtered_sensor_space(self):
        return ["position", "velocity"]


async def main():
    for name in MODULES:
        importlib.import_module(f"kavio_inference.{name}")
    from kavio_inference.corvel import BaseSkillProcessor

    skill = Skill("balance", spaces.Discrete(2), teacher=Teacher)
    agent = Agent([Sensor("position", shape=(1,), low=-2.4, high=2.4),
                   Sensor("velocity", shape=(1,), low=-3, high=3),
                   Sensor("angle", shape=(1,), low=-0.21, high=0.21)], [skill], "balance")
    context = SkillProcessorContext(agent, skill, None, False, False, False)
    processor = BaseSkillProcessor(context)
    await processor.init()
    print(f"modules loaded: {', '.join(MODULES)}")
    print(f"skill {processor.get_name()!r}: observes {processor.filter_keys}")
    print(f"model observation space: {processor.get_skill_sensor_space()}")


if __name__ == "__main__":
    asyncio.run(main())
