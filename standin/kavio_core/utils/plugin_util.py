"""Version look-up of plug-in implementations."""
from kavio_core.networking import network_util

DEFAULT_VERSION = "1.0.0"


async def get_kavio_version(impl) -> str:
    """Version of a plug-in class, or of the class a kavio URL addresses.

    A class may declare ``__version__``; otherwise DEFAULT_VERSION.  Anything
    that is neither a class nor a resolvable URL raises.
    """
    if isinstance(impl, str):
        impl = network_util.resolve_kavio_url(impl)
    if not isinstance(impl, type):
        raise ValueError(f"Cannot determine the version of {impl!r}")
    return str(getattr(impl, "__version__", DEFAULT_VERSION))
