#pragma once
// Host entry of the bfloat16 cluster family: a cluster of 16 thread blocks shares one row.

#include <cuda_kernels/utils/config.h>
#include <structs/structs.h>

namespace topk_select_bf16_cluster {

// Checks `args` against the configuration and queues the kernel on args.stream. Instantiated once
// per configuration in instantiations/.
template <typename Config>
void run_topk_select_kernel(const TopkSelectArgs& args);

}  // namespace topk_select_bf16_cluster
