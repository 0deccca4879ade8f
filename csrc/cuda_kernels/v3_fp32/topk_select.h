#pragma once
// Host entry of the float32 family: one thread block selects one row.

#include <cuda_kernels/utils/config.h>
#include <structs/structs.h>

namespace topk_select_fp32 {

// Checks `args` against the configuration and queues the kernel on args.stream. Instantiated once
// per configuration in instantiations/.
template <typename Config>
void run_topk_select_kernel(const TopkSelectArgs& args);

}  // namespace topk_select_fp32
