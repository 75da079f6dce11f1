"""In-repository stand-in of the core library: agents, skills, teachers,
spaces, the network manager and their helpers, kept small for tests and
example host programs."""
from kavio_core.agent.skill.skill import (Skill, SkillCoordinatedPopulation,  # noqa: F401
                                          SkillCoordinatedSet, SkillSelector)

__all__ = ["Skill", "SkillSelector", "SkillCoordinatedSet", "SkillCoordinatedPopulation"]
