from kavio_core.agent import agent, perceptor, skill  # noqa: F401
