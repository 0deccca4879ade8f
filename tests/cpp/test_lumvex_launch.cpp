// launch_kernel's four paths and its attribute rules, observed through the emulated runtime's call
// records, and the arguments as the kernel receives them.

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include <emudev/control.h>
#include <lumvex/host/launch.h>
#include <quenna_platform/device.h>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

struct ProbeArgs {
    int* out;
    int value;
};
struct alignas(128) ProbeMap {
    uint64_t words[16];
};

// Block (0, 0, 0) reports what it received; every block counts itself.
__global__ void probe_kernel(ProbeArgs args, ProbeMap map) {
    if (threadIdx.x == 0) {
        if (blockIdx.x == 0 && blockIdx.y == 0 && blockIdx.z == 0) {
            args.out[0] = args.value;
            args.out[1] = static_cast<int>(map.words[5]);
            args.out[2] = reinterpret_cast<uintptr_t>(&map) % 128 == 0;
        }
        __atomic_fetch_add(&args.out[3], 1, __ATOMIC_RELAXED);
    }
}

class LaunchKernel : public testing::Test {
  protected:
    void SetUp() override {
        emudev::reset_errors();
        emudev::reset_device_properties();
        emudev::clear_records();
        map_.words[5] = 77;
    }
    void TearDown() override {
        emudev::reset_errors();
        emudev::clear_records();
    }

    static lumvex::KernelLaunchConfig config(dim3 grid, dim3 block = dim3(64), uint64_t smem = 0,
                                             dim3 cluster = dim3(1, 1, 1), bool pdl = false,
                                             bool cooperative = false) {
        return lumvex::KernelLaunchConfig{grid,    block, smem,       emudev::current_stream(),
                                          cluster, pdl,   cooperative};
    }

    void launch(const lumvex::KernelLaunchConfig& cfg) {
        const ProbeArgs args{out_, 1234};
        ProbeMap& map = map_;
        lumvex::launch_kernel(cfg, probe_kernel, args, map);
    }

    // The names of the recorded calls, in order.
    static std::vector<std::string> call_names() {
        std::vector<std::string> names;
        for (const auto& c : emudev::calls()) names.push_back(c.name);
        return names;
    }

    // Launches `cfg`, which must fail; returns what().
    std::string failing_launch(const lumvex::KernelLaunchConfig& cfg, std::string* err = nullptr) {
        CaptureStderr();
        std::string what;
        try {
            launch(cfg);
            ADD_FAILURE() << "no exception";
        } catch (const lumvex::LVXException& e) {
            what = e.what();
        }
        const std::string captured = GetCapturedStderr();
        if (err != nullptr) *err = captured;
        return what;
    }

    void expect_kernel_ran(int blocks) {
        EXPECT_EQ(out_[0], 1234);
        EXPECT_EQ(out_[1], 77);
        EXPECT_EQ(out_[2], 1) << "the tensor-map parameter is 128-byte aligned";
        EXPECT_EQ(out_[3], blocks);
    }

    int out_[4] = {0, 0, 0, 0};
    ProbeMap map_{};
};

TEST_F(LaunchKernel, PlainPathWithoutSharedMemorySetsNoAttribute) {
    launch(config(dim3(3)));
    EXPECT_EQ(call_names(), (std::vector<std::string>{"launch_plain", "cudaGetLastError"}));
    const auto launches = emudev::launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_TRUE(launches[0].executed);
    EXPECT_EQ(launches[0].grid.x, 3u);
    EXPECT_EQ(launches[0].block.x, 64u);
    EXPECT_EQ(launches[0].smem, 0u);
    expect_kernel_ran(3);
}

TEST_F(LaunchKernel, SharedMemoryAttributeComesFirstOnEveryPath) {
    struct Case {
        const char* label;
        lumvex::KernelLaunchConfig cfg;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"plain",
         config(dim3(2), dim3(64), 100000),
         {"cudaFuncSetAttribute", "launch_plain", "cudaGetLastError"}},
        {"programmatic",
         config(dim3(2), dim3(64), 100000, dim3(1, 1, 1), true),
         {"cudaFuncSetAttribute", "cudaLaunchKernelExC", "cudaGetLastError"}},
        {"cooperative",
         config(dim3(2), dim3(64), 100000, dim3(1, 1, 1), false, true),
         {"cudaFuncSetAttribute", "cudaLaunchCooperativeKernel", "cudaGetLastError"}},
        {"cluster",
         config(dim3(4), dim3(64), 100000, dim3(2, 1, 1)),
         {"cudaFuncSetAttribute", "cudaLaunchKernelExC", "cudaGetLastError"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        emudev::clear_records();
        launch(c.cfg);
        EXPECT_EQ(call_names(), c.calls);
        const auto calls = emudev::calls();
        EXPECT_EQ(calls[0].arg("attr"), uint64_t(cudaFuncAttributeMaxDynamicSharedMemorySize));
        EXPECT_EQ(calls[0].arg("value"), 100000u);
        EXPECT_EQ(calls[1].arg("smem"), 100000u);
    }
}

TEST_F(LaunchKernel, ProgrammaticPathPassesTheSerialisationAttributeAlone) {
    launch(config(dim3(2), dim3(32), 0, dim3(1, 1, 1), true));
    EXPECT_EQ(call_names(), (std::vector<std::string>{"cudaLaunchKernelExC", "cudaGetLastError"}));
    const auto launches = emudev::launches();
    ASSERT_EQ(launches.size(), 1u);
    ASSERT_EQ(launches[0].attributes.size(), 1u);
    EXPECT_EQ(launches[0].attributes[0].id, cudaLaunchAttributeProgrammaticStreamSerialization);
    EXPECT_EQ(launches[0].attributes[0].value, 1);
    EXPECT_TRUE(launches[0].programmatic);
    expect_kernel_ran(2);
}

TEST_F(LaunchKernel, CooperativeWinsOverProgrammaticWithoutCluster) {
    launch(config(dim3(5), dim3(32), 0, dim3(1, 1, 1), true, true));
    EXPECT_EQ(call_names(),
              (std::vector<std::string>{"cudaLaunchCooperativeKernel", "cudaGetLastError"}));
    const auto launches = emudev::launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_TRUE(launches[0].cooperative);
    EXPECT_TRUE(launches[0].attributes.empty());
    expect_kernel_ran(5);
}

TEST_F(LaunchKernel, ClusterPathAttributes) {
    struct Case {
        dim3 cluster;
        dim3 grid;
        bool pdl;
        bool non_portable;  // the attribute call is made before the launch
    };
    const Case cases[] = {
        {dim3(2, 1, 1), dim3(4, 3, 1), false, false}, {dim3(8, 1, 1), dim3(16, 1, 1), false, false},
        {dim3(2, 2, 2), dim3(2, 2, 2), true, false},  {dim3(16, 1, 1), dim3(16, 2, 1), false, true},
        {dim3(4, 3, 1), dim3(4, 3, 1), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "cluster " << c.cluster.x << "x" << c.cluster.y << "x" << c.cluster.z);
        emudev::clear_records();
        out_[3] = 0;
        launch(config(c.grid, dim3(32), 0, c.cluster, c.pdl));
        const auto calls = emudev::calls();
        std::vector<std::string> expected = {"cudaLaunchKernelExC", "cudaGetLastError"};
        if (c.non_portable) expected.insert(expected.begin(), "cudaFuncSetAttribute");
        EXPECT_EQ(call_names(), expected);
        if (c.non_portable) {
            EXPECT_EQ(calls[0].arg("attr"),
                      uint64_t(cudaFuncAttributeNonPortableClusterSizeAllowed));
            EXPECT_EQ(calls[0].arg("value"), 1u);
        }
        const auto launches = emudev::launches();
        ASSERT_EQ(launches.size(), 1u);
        const auto& attrs = launches[0].attributes;
        ASSERT_EQ(attrs.size(), 2u);
        EXPECT_EQ(attrs[0].id, cudaLaunchAttributeClusterDimension);
        EXPECT_EQ(attrs[0].x, c.cluster.x);
        EXPECT_EQ(attrs[0].y, c.cluster.y);
        EXPECT_EQ(attrs[0].z, c.cluster.z);
        EXPECT_EQ(attrs[1].id, cudaLaunchAttributeProgrammaticStreamSerialization);
        EXPECT_EQ(attrs[1].value, c.pdl ? 1 : 0);
        EXPECT_TRUE(launches[0].executed);
        EXPECT_EQ(out_[3], int(c.grid.x * c.grid.y * c.grid.z));
    }
}

TEST_F(LaunchKernel, ClusterAndCooperativeAreExclusive) {
    std::string err;
    const std::string what =
        failing_launch(config(dim3(3), dim3(32), 4096, dim3(2, 1, 1), false, true), &err);
    // Reported before the divisibility check (3 is odd), after the shared-memory attribute.
    EXPECT_NE(what.find("Assertion `false` failed ("), std::string::npos) << what;
    EXPECT_NE(what.find("): cluster and cooperative launch are mutually exclusive"),
              std::string::npos)
        << what;
    EXPECT_EQ(what.rfind("Assertion error (", 0), 0u) << what;
    EXPECT_EQ(err.back(), '\n');
    EXPECT_EQ(call_names(), (std::vector<std::string>{"cudaFuncSetAttribute"}));
    EXPECT_TRUE(emudev::launches().empty());
}

TEST_F(LaunchKernel, GridNotDivisibleByTheClusterIsRejectedBeforeAnyLaunch) {
    for (const dim3 cluster : {dim3(2, 1, 1), dim3(1, 2, 1), dim3(0, 1, 1), dim3(1, 1, 0)}) {
        SCOPED_TRACE(testing::Message()
                     << "cluster " << cluster.x << "x" << cluster.y << "x" << cluster.z);
        emudev::clear_records();
        const std::string what = failing_launch(config(dim3(3, 3, 1), dim3(32), 0, cluster));
        EXPECT_NE(what.find("Assertion `cfg.grid.x % cfg.cluster.x == 0 && cfg.grid.y % "
                            "cfg.cluster.y == 0 && cfg.grid.z % cfg.cluster.z == 0` failed ("),
                  std::string::npos)
            << what;
        EXPECT_TRUE(call_names().empty());
    }
    EXPECT_EQ(out_[3], 0);
}

TEST_F(LaunchKernel, RejectedPlainLaunchSurfacesThroughTheLastError) {
    const std::string what = failing_launch(config(dim3(2), dim3(2048)));
    EXPECT_EQ(what.rfind("CUDA error (", 0), 0u) << what;
    EXPECT_NE(what.find("): CUDA error ("), std::string::npos) << what;
    EXPECT_NE(what.find("): invalid configuration argument"), std::string::npos) << what;
    EXPECT_EQ(call_names(), (std::vector<std::string>{"launch_plain", "cudaGetLastError"}));
    EXPECT_EQ(out_[3], 0);
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess) << "the final check clears it";
}

TEST_F(LaunchKernel, PendingErrorOfTheThreadIsReportedByTheFinalCheck) {
    // An earlier failing runtime call leaves its error pending.
    int not_a_kernel = 0;
    EXPECT_EQ(cudaFuncSetAttribute(static_cast<const void*>(&not_a_kernel),
                                   cudaFuncAttributeMaxDynamicSharedMemorySize, 0),
              cudaErrorInvalidDeviceFunction);
    const std::string what = failing_launch(config(dim3(1)));
    EXPECT_NE(what.find("): invalid device function"), std::string::npos) << what;
    expect_kernel_ran(1);
}

TEST_F(LaunchKernel, RejectedLaunchCallsAreReportedOnceAndLeaveNothingPending) {
    struct Case {
        const char* label;
        lumvex::KernelLaunchConfig cfg;
        const char* text;
    };
    const Case cases[] = {
        {"cluster above 16", config(dim3(32), dim3(32), 0, dim3(32, 1, 1)),
         "): a kernel launch error has occurred due to cluster misconfiguration"},
        {"cooperative grid too large", config(dim3(100000), dim3(1024), 0, dim3(1), false, true),
         "): too many blocks in cooperative launch"},
        {"shared memory above the opt-in maximum", config(dim3(1), dim3(32), 232449),
         "): invalid argument"},
        {"shared memory beyond int", config(dim3(1), dim3(32), uint64_t(INT_MAX) + 5),
         "): invalid argument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string what = failing_launch(c.cfg);
        EXPECT_NE(what.find(c.text), std::string::npos) << what;
        EXPECT_EQ(what.rfind("CUDA error (", 0), 0u) << what;
        // The next good launch is not blamed for the rejected one.
        out_[3] = 0;
        launch(config(dim3(1)));
        expect_kernel_ran(1);
    }
    // The attribute call of the last case received INT_MAX, not a wrapped value.
    bool seen = false;
    for (const auto& call : emudev::calls()) {
        if (call.name == "cudaFuncSetAttribute" && call.arg("value") == uint64_t(INT_MAX)) {
            seen = true;
        }
    }
    EXPECT_TRUE(seen);
}

TEST_F(LaunchKernel, StickyFaultFailsTheNextLaunchAtItsFirstCall) {
    emudev::detail::record_device_fault(cudaErrorLaunchFailure);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // the faulting launch's own check
    const std::string what = failing_launch(config(dim3(1), dim3(32), 1024));
    EXPECT_NE(what.find("): unspecified launch failure"), std::string::npos) << what;
    EXPECT_EQ(out_[3], 0);
}

}  // namespace
