"""The Python suite runs `quenna_cuda` on the emulated device: build/emulated comes first on the path.

QUENNA_EMULATED_BUILD names another emulated build directory to test instead (for example a
developer's own build tree). Tests of the device build import the installed module in a subprocess
(see test_device_build.py).
"""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EMULATED_BUILD = os.path.abspath(
    os.environ.get("QUENNA_EMULATED_BUILD") or os.path.join(ROOT, "build", "emulated"))
sys.path.insert(0, EMULATED_BUILD)
