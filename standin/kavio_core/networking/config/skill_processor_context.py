"""The record a skill processor is constructed with."""


class SkillProcessorContext:
    def __init__(self, agent, skill, network_mgr, is_training=False,
                 is_validating=False, for_skill_group=False, name=None):
        self.agent = agent
        self.skill = skill
        self.network_mgr = network_mgr
        self.is_training = is_training
        self.is_validating = is_validating
        self.for_skill_group = for_skill_group
        self.name = name

    def __repr__(self):
        skill = self.skill.get_name() if hasattr(self.skill, "get_name") else self.skill
        return (f"SkillProcessorContext(skill={skill!r}, is_training={self.is_training}, "
                f"is_validating={self.is_validating}, for_skill_group={self.for_skill_group}, "
                f"name={self.name!r})")
