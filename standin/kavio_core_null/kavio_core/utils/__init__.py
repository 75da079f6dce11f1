from kavio_core import _overlay

_overlay.extend_path(__path__, "utils")
_overlay.run_standin(globals(), "utils", "__init__.py")
