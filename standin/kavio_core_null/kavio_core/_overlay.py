"""How the null core reuses the stand-in: a package here searches the
stand-in's directory for every module it does not hold itself, and a module
here runs the stand-in module's code in its own namespace before replacing
what it makes cheap."""
import os

STANDIN = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "kavio_core")


def extend_path(package_path, *parts):
    """Adds the stand-in's directory of the same package to `package_path`."""
    package_path.append(os.path.join(STANDIN, *parts))


def run_standin(namespace, *parts):
    """Executes the stand-in's module `parts` (path parts, ending in the file
    name) in `namespace`, as if its code were written there."""
    path = os.path.join(STANDIN, *parts)
    with open(path, encoding="utf-8") as f:
        code = compile(f.read(), path, "exec")
    exec(code, namespace)  # noqa: S102 - the stand-in's own source, read from this repository
