#!/usr/bin/env bash
# Installs what the builds and the tests need: Debian packages, then the pinned Python packages.
# Safe to run again: what is there already is left alone (pip's cache serves repeated downloads).
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/env.sh
python3 -c 'import sys; assert sys.version_info[:2] == (3, 11), sys.version' ||
    { echo "quenna_cuda needs CPython 3.11 as python3" >&2; exit 1; }

apt_packages=(libboost-context-dev ccache libgtest-dev cmake ninja-build g++ clang-format)
missing=()
for p in "${apt_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "installing Debian packages: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

NVCC=${NVCC:-/usr/local/cuda/bin/nvcc}
if ! "$NVCC" --version 2>/dev/null | grep -q "release 13\."; then
    echo "the device build needs the CUDA 13 toolkit's nvcc at $NVCC" >&2
    exit 1
fi

if ! python3 - <<'PY' 2>/dev/null; then
import importlib.metadata as md, re, sys
for line in open("requirements.txt"):
    line = line.split("#")[0].strip()
    if not line:
        continue
    name, version = re.split(r"==", line)
    if md.version(name) != version:
        sys.exit(1)
PY
    python3 -m pip install -q --disable-pip-version-check -r requirements.txt
fi
