from kavio_core import _overlay

_overlay.extend_path(__path__, "agent")
_overlay.run_standin(globals(), "agent", "__init__.py")
