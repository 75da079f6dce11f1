"""Addresses of plug-in implementation classes.

A class is addressed as "kavio://<module>:<qualified name>".  Classes that
were given an address are remembered, so that classes which cannot be
imported by module name (loaded from an agent's directory, defined inside a
function) can still be resolved in this process.
"""
import importlib

URL_PREFIX = "kavio://"
_known_classes = {}


def get_kavio_url(impl) -> str:
    if isinstance(impl, str):
        return impl
    if not isinstance(impl, type):
        raise TypeError(f"Cannot build a kavio URL for {impl!r}")
    url = f"{URL_PREFIX}{impl.__module__}:{impl.__qualname__}"
    _known_classes[url] = impl
    return url


def resolve_kavio_url(url: str) -> type:
    """The class addressed by ``url`` (ImportError/AttributeError/ValueError if none)."""
    cls = _known_classes.get(url)
    if cls is not None:
        return cls
    if not isinstance(url, str) or not url.startswith(URL_PREFIX) or ":" not in url[len(URL_PREFIX):]:
        raise ValueError(f"Not a kavio URL: {url!r}")
    module_name, _, qualname = url[len(URL_PREFIX):].partition(":")
    obj = importlib.import_module(module_name)
    for part in qualname.split("."):
        obj = getattr(obj, part)
    return obj
