#pragma once
// Helpers of the engine's tests: launch a kernel straight through the engine's hand-over (no
// runtime validation), and look at the fault it left.

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>

#include <emudev/builtins.h>
#include <emudev/detail/launch.h>
#include <emudev/exec_control.h>

namespace engine_test {

template <typename... Params, typename Tuple, size_t... I>
emudev::detail::LaunchStats run_impl(void (*kernel)(Params...), const char* name, dim3 grid,
                                     dim3 block, size_t smem, dim3 cluster, Tuple& args,
                                     std::index_sequence<I...>) {
    void* ptrs[] = {static_cast<void*>(&std::get<I>(args))..., nullptr};
    emudev::detail::LaunchRequest r{};
    r.func = reinterpret_cast<const void*>(kernel);
    r.trampoline = &emudev::kernel_trampoline<Params...>;
    r.kernel_name = name;
    r.grid = grid;
    r.block = block;
    r.cluster = cluster;
    r.dynamic_smem = smem;
    r.stream = nullptr;
    r.args = ptrs;
    r.cooperative = false;
    return emudev::detail::execute_grid(r);
}

// Runs `kernel` on the engine; clears the previous fault record first.
template <typename... Params, typename... Args>
emudev::detail::LaunchStats run(void (*kernel)(Params...), const char* name, dim3 grid, dim3 block,
                                size_t smem, dim3 cluster, Args&&... args) {
    emudev::clear_device_fault();
    std::tuple<std::decay_t<Params>...> converted(std::forward<Args>(args)...);
    return run_impl(kernel, name, grid, block, smem, cluster, converted,
                    std::index_sequence_for<Params...>{});
}

#define ENGINE_RUN(kernel, grid, block, smem, ...) \
    ::engine_test::run(kernel, #kernel, grid, block, smem, dim3(1, 1, 1), ##__VA_ARGS__)
#define ENGINE_RUN_CLUSTER(kernel, grid, block, smem, cluster, ...) \
    ::engine_test::run(kernel, #kernel, grid, block, smem, cluster, ##__VA_ARGS__)

// Expects the last launch to have faulted with a message holding every one of `parts`.
inline void expect_fault(const emudev::detail::LaunchStats& stats,
                         std::initializer_list<const char*> parts,
                         cudaError_t code = cudaErrorLaunchFailure) {
    EXPECT_TRUE(stats.trapped);
    const std::string msg = emudev::last_device_fault();
    EXPECT_EQ(emudev::last_device_fault_code(), code) << msg;
    for (const char* p : parts)
        EXPECT_NE(msg.find(p), std::string::npos) << "'" << p << "' not in: " << msg;
}

inline void expect_clean(const emudev::detail::LaunchStats& stats) {
    EXPECT_FALSE(stats.trapped) << emudev::last_device_fault();
}

// Restores the default execution control after each test.
class EngineTest : public ::testing::Test {
  protected:
    void TearDown() override { emudev::reset_execution_control(); }
};

}  // namespace engine_test
