from kavio_core.decorators import ensure_is_initialized  # noqa: F401
