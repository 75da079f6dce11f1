from kavio_core.config import trainer_config  # noqa: F401
