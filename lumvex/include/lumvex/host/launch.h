#pragma once
// The one place where kernels are launched: plain, programmatic dependent, cooperative or cluster
// launches, with the kernel attributes each needs.

#include <climits>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include <lumvex/common/exception.h>
#include <quenna_platform/device.h>
#include <quenna_platform/runtime.h>

namespace lumvex {

// Fields not set by the launcher read as no shared memory, the default stream, no cluster and no
// flags.
struct KernelLaunchConfig {
    dim3 grid;
    dim3 block;
    uint64_t smem = 0;  // dynamic shared memory per block in bytes; 0: no attribute set
    cudaStream_t stream = nullptr;
    dim3 cluster = dim3(1, 1, 1);  // (1, 1, 1): no cluster
    bool enable_pdl = false;       // value of the programmatic stream serialisation attribute
    bool cooperative = false;      // cooperative launch; excludes a cluster
};

namespace detail {

// The cooperative launch with its argument pointers aimed at copies of the arguments converted to
// the kernel's parameter types, so the kernel never reads an argument of another type.
template <typename... Params, typename... Args>
cudaError_t launch_cooperative(const KernelLaunchConfig& cfg, void (*kernel)(Params...),
                               Args&&... args) {
    std::tuple<std::decay_t<Params>...> converted(std::forward<Args>(args)...);
    return std::apply(
        [&](auto&... c) {
            void* arg_ptrs[] = {static_cast<void*>(&c)..., nullptr};
            return cudaLaunchCooperativeKernel(kernel, cfg.grid, cfg.block, arg_ptrs,
                                               static_cast<size_t>(cfg.smem), cfg.stream);
        },
        converted);
}

// The extended launch's configuration: the launch shape of `cfg` with the given attributes.
inline cudaLaunchConfig_t extended_config(const KernelLaunchConfig& cfg, cudaLaunchAttribute* attrs,
                                          unsigned int num_attrs) {
    cudaLaunchConfig_t config{};
    config.gridDim = cfg.grid;
    config.blockDim = cfg.block;
    config.dynamicSmemBytes = static_cast<size_t>(cfg.smem);
    config.stream = cfg.stream;
    config.attrs = attrs;
    config.numAttrs = num_attrs;
    return config;
}

// A rejected attribute or launch call is reported by its own exception; its error must not stay
// pending for the next launch's final check.
inline cudaError_t reported(cudaError_t result) {
    if (result != cudaSuccess) (void)cudaGetLastError();
    return result;
}

}  // namespace detail

// Sets the attributes the launch needs, launches `kernel` on cfg.stream through the path `cfg`
// selects and checks the calling thread's last runtime error. Returns once the kernel is queued.
template <typename KernelFn, typename... KernelArgs>
void launch_kernel(const KernelLaunchConfig& cfg, KernelFn kernel, KernelArgs&&... kernel_args) {
    if (cfg.smem != 0) {
        // A size beyond int is passed as INT_MAX, which the runtime rejects, never as a wrapped
        // smaller value.
        const int smem_attribute =
            cfg.smem > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(cfg.smem);
        LVX_CHECK_CUDA(detail::reported(cudaFuncSetAttribute(
            kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, smem_attribute)));
    }

    const bool no_cluster = cfg.cluster.x == 1 && cfg.cluster.y == 1 && cfg.cluster.z == 1;
    if (no_cluster) {
        if (cfg.cooperative) {
            LVX_CHECK_CUDA(detail::reported(
                detail::launch_cooperative(cfg, kernel, std::forward<KernelArgs>(kernel_args)...)));
        } else if (!cfg.enable_pdl) {
            QP_CHEVRON(kernel, cfg.grid, cfg.block, static_cast<size_t>(cfg.smem), cfg.stream)
            (std::forward<KernelArgs>(kernel_args)...);
        } else {
            cudaLaunchAttribute attrs[1];
            attrs[0].id = cudaLaunchAttributeProgrammaticStreamSerialization;
            attrs[0].val.programmaticStreamSerializationAllowed = cfg.enable_pdl;
            const cudaLaunchConfig_t launch_config = detail::extended_config(cfg, attrs, 1);
            LVX_CHECK_CUDA(detail::reported(cudaLaunchKernelEx(
                &launch_config, kernel, std::forward<KernelArgs>(kernel_args)...)));
        }
    } else {
        if (cfg.cooperative) {
            LVX_ASSERT(false, ": cluster and cooperative launch are mutually exclusive");
        }
        // A cluster extent of 0 fails the check instead of dividing by zero.
        const bool cluster_divides_grid = cfg.cluster.x != 0 && cfg.cluster.y != 0 &&
                                          cfg.cluster.z != 0 && cfg.grid.x % cfg.cluster.x == 0 &&
                                          cfg.grid.y % cfg.cluster.y == 0 &&
                                          cfg.grid.z % cfg.cluster.z == 0;
        LVX_DETAIL_ASSERT(cluster_divides_grid,
                          "cfg.grid.x % cfg.cluster.x == 0 && cfg.grid.y % cfg.cluster.y == 0 && "
                          "cfg.grid.z % cfg.cluster.z == 0");
        const uint32_t cluster_size = cfg.cluster.x * cfg.cluster.y * cfg.cluster.z;
        if (cluster_size > 8) {
            LVX_CHECK_CUDA(detail::reported(
                cudaFuncSetAttribute(kernel, cudaFuncAttributeNonPortableClusterSizeAllowed, 1)));
        }
        cudaLaunchAttribute attrs[2];
        attrs[0].id = cudaLaunchAttributeClusterDimension;
        attrs[0].val.clusterDim.x = cfg.cluster.x;
        attrs[0].val.clusterDim.y = cfg.cluster.y;
        attrs[0].val.clusterDim.z = cfg.cluster.z;
        attrs[1].id = cudaLaunchAttributeProgrammaticStreamSerialization;
        attrs[1].val.programmaticStreamSerializationAllowed = cfg.enable_pdl;
        const cudaLaunchConfig_t launch_config = detail::extended_config(cfg, attrs, 2);
        LVX_CHECK_CUDA(detail::reported(
            cudaLaunchKernelEx(&launch_config, kernel, std::forward<KernelArgs>(kernel_args)...)));
    }
    LVX_CHECK_CUDA(cudaGetLastError());
}

}  // namespace lumvex
