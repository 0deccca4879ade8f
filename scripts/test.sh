#!/usr/bin/env bash
# Installs the dependencies, builds both flavours and runs every test: the C++ tests of the emulated
# device and of the kernel utility layer (also under the sanitizers), the kernels under the
# shared-memory checker, then the Python suite, which runs the kernels on the emulated device and
# imports the device build.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh
scripts/install_deps.sh
python3 csrc/cuda_kernels/gen_instantiations.py --check
# One formatting for all C++ and CUDA sources.
git ls-files -z '*.h' '*.cpp' '*.cu' '*.cuh' | xargs -0 clang-format --dry-run --Werror
start=$(date +%s)
scripts/build.sh all
scripts/build.sh sanitize
scripts/build.sh check
echo "build time: $(($(date +%s) - start)) s"
source scripts/env.sh
# Registers, spills and local memory of every kernel of the device build.
python3 tools/check_resource_usage.py --build-dir build/device --jobs "$JOBS" >build/resource_usage.txt ||
    { cat build/resource_usage.txt; exit 1; }
tail -n 1 build/resource_usage.txt
# The cluster kernels: cluster rank 16, the merge's cluster-scope waits and no other in the PTX, the
# cluster barrier and remote stores in the SASS; no acquire wider than the block in the other units.
python3 tools/check_cluster_code.py --build-dir build/device --jobs "$JOBS" >build/cluster_code.txt ||
    { cat build/cluster_code.txt; exit 1; }
tail -n 1 build/cluster_code.txt
# Issue slots per element of every kernel's streaming round and sample phase, from the SASS.
python3 tools/sass_cost.py --build-dir build/device --jobs "$JOBS" >build/sass_cost.txt ||
    { cat build/sass_cost.txt; exit 1; }
cat build/sass_cost.txt
ctest --test-dir build/emulated --output-on-failure -j "$JOBS"
ctest --test-dir build/emulated-sanitize --output-on-failure -j "$JOBS"
# The kernels under the shared-memory checker, in two fiber orders (test_engine_sync reads the
# shared-memory fill on purpose and stays out).
for order in in_order reversed; do
    QUENNA_EMUDEV_CHECK=1 QUENNA_EMUDEV_ORDER=$order ctest --test-dir build/emulated-check \
        --output-on-failure -j "$JOBS" -E '^test_engine_sync$'
    QUENNA_EMUDEV_CHECK=1 QUENNA_EMUDEV_ORDER=$order QUENNA_EMULATED_BUILD=build/emulated-check \
        python3 -m pytest tests/test_bf16_topk.py tests/test_bf16_cluster.py tests/test_fp32_topk.py \
            tests/test_fp32_sorted_value.py -q -p no:cacheprovider
done
# The whole Python suite last: its summary closes the run.
python3 -m pytest tests -q -p no:cacheprovider
