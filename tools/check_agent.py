#!/usr/bin/env python3
"""The repository's way to run kavio-check (installed with the package as a
console script) before the package is installed in a host's environment:

    python tools/check_agent.py AGENT.json [--skill NAME] [--json] [--strict]

Here, without a core library in the environment, this repository's stand-in
is used; the report's header says which kavio_core was imported, from where.
"""
import os
import sys

try:
    import kavio_core  # noqa: F401
except ImportError:
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                    "standin"))

from kavio_inference.check import check, failed, main, print_table  # noqa: E402,F401

if __name__ == "__main__":
    sys.exit(main())
