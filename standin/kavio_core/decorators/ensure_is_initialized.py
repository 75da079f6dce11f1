"""Class decorator marking classes that must be initialised before use.

It only tags the class; calls are not wrapped, so decorated classes cost
nothing extra per call.
"""


def ensure_cls_is_initialized(cls):
    cls._ensure_initialized = True
    return cls
