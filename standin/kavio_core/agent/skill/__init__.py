from kavio_core.agent.skill import skill, skill_teacher  # noqa: F401
