#pragma once
// Host entry of the bfloat16 single-CTA family: one thread block selects one row.

#include <cuda_kernels/utils/config.h>
#include <structs/structs.h>

namespace topk_select_bf16_normal {

// Checks `args` against the configuration and queues the kernel on args.stream. Instantiated once
// per configuration in instantiations/.
template <typename Config>
void run_topk_select_kernel(const TopkSelectArgs& args);

}  // namespace topk_select_bf16_normal
