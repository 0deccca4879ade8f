#!/usr/bin/env bash
# Builds the module and runs the example top-k on the device that is there: a CUDA GPU when PyTorch
# sees one, the emulated device otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh
scripts/install_deps.sh
if python3 -c 'import torch, sys; sys.exit(0 if torch.cuda.is_available() else 1)' 2>/dev/null; then
    scripts/build.sh device
else
    scripts/build.sh emulated
fi
python3 examples/topk_example.py
