"""The device build imports on a machine without a GPU and refuses host tensors.

The module under test is the one `scripts/build.sh device` installs into the active Python; a
QUENNA_DEVICE_BUILD directory, when set, is searched first (for example a developer's own device build
tree). The import runs in a fresh interpreter whose path holds no emulated build.
"""
import json
import os
import subprocess
import sys
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

PROBE = textwrap.dedent("""
    import importlib.util, json, sys
    found = importlib.util.find_spec("quenna_cuda")
    if found is None:
        print(json.dumps({"missing": True}))
        sys.exit(0)
    import quenna_cuda
    import torch
    out = {"file": quenna_cuda.__file__,
           "alignment": list(quenna_cuda.get_alignment_requirement())}
    if not hasattr(quenna_cuda, "topk"):
        out["error"] = "the installed module has no topk: reinstall it with scripts/build.sh device"
        print(json.dumps(out))
        sys.exit(0)
    args = [torch.zeros(2, 512), 4, None, None, False, False, None,
            torch.zeros(2, 8, dtype=torch.int32)[:, :4], None, -1, 0.0, False, False]
    try:
        quenna_cuda.topk(*args)
        out["error"] = None
    except RuntimeError as exc:
        out["error"] = str(exc).splitlines()[0]
    print(json.dumps(out))
""")


def run_probe():
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    device_build = os.environ.get("QUENNA_DEVICE_BUILD")
    if device_build:
        env["PYTHONPATH"] = os.path.abspath(device_build)
    # Run outside the repository so that no build directory is found through the working directory.
    proc = subprocess.run([sys.executable, "-c", PROBE], cwd="/", env=env, capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def probe():
    result = run_probe()
    if result.get("missing"):
        pytest.skip("the device module is not installed: run `scripts/build.sh device` (or set "
                    "QUENNA_DEVICE_BUILD to a device build directory)")
    return result


def test_device_module_is_not_an_emulated_build(probe):
    path = os.path.realpath(probe["file"])
    assert not path.startswith(os.path.join(ROOT, "build", "emulated"))
    assert not path.startswith(os.path.realpath(os.environ.get("QUENNA_EMULATED_BUILD", "/nonexistent")))


def test_device_module_alignment_requirement(probe):
    assert probe["alignment"] == [1024, 32]


def test_device_module_rejects_host_tensors(probe):
    assert probe["error"] == "input must be on CUDA"
