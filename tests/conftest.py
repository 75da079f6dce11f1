"""Shared test set-up: the core-library stand-in on the path, small fixtures."""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STANDIN = os.path.join(ROOT, "standin")
if STANDIN not in sys.path:
    sys.path.insert(0, STANDIN)
