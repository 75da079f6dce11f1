from kavio_core.networking.config import skill_processor_context  # noqa: F401
