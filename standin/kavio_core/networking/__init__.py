from kavio_core.networking import network_util  # noqa: F401
from kavio_core.networking import network_mgr  # noqa: F401
from kavio_core.networking import config  # noqa: F401
