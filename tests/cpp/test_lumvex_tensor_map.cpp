// make_tensor_map: its checks in order, the effective element strides, the encoder lookup on every
// call and its failure paths, and the failure dump's rows on stderr and stdout.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <emudev/control.h>
#include <emudev/tensor_map.h>
#include <lumvex/host/tensor_map.h>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// A request shaped like the input map of a bfloat16 top-k launch: 64-element lines, 8 lines per
// box, one row per box.
struct Request {
    std::vector<uint64_t> size = {64, 4, 3};
    std::vector<uint64_t> strides = {128, 512};
    std::vector<uint32_t> box = {64, 8, 1};
    void* ptr = nullptr;
    CUtensorMapDataType type = CU_TENSOR_MAP_DATA_TYPE_BFLOAT16;
    std::vector<uint32_t> element_strides = {};
};

class MakeTensorMap : public testing::Test {
  protected:
    void SetUp() override {
        emudev::reset_errors();
        emudev::restore_encoder_lookup();
        emudev::clear_records();
        req_.ptr = buffer_;
    }
    void TearDown() override {
        emudev::restore_encoder_lookup();
        emudev::reset_errors();
    }

    static CUtensorMap make(const Request& r) {
        return lumvex::make_tensor_map(
            r.size, r.strides, r.box, r.ptr, r.type, CU_TENSOR_MAP_SWIZZLE_128B,
            CU_TENSOR_MAP_L2_PROMOTION_L2_256B, CU_TENSOR_MAP_INTERLEAVE_NONE,
            CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE, r.element_strides);
    }

    struct Failure {
        std::string what, err, out;
    };
    static Failure failing(const Request& r) {
        Failure f;
        CaptureStderr();
        CaptureStdout();
        try {
            (void)make(r);
            ADD_FAILURE() << "no exception";
        } catch (const lumvex::LVXException& e) {
            f.what = e.what();
        }
        f.out = GetCapturedStdout();
        f.err = GetCapturedStderr();
        return f;
    }

    static std::vector<std::string> call_names() {
        std::vector<std::string> names;
        for (const auto& c : emudev::calls()) names.push_back(c.name);
        return names;
    }

    alignas(128) uint16_t buffer_[64 * 4 * 4] = {};
    Request req_;
};

TEST_F(MakeTensorMap, EncodesThroughTheLookedUpEncoder) {
    const CUtensorMap map = make(req_);
    emudev::TensorMapLayout layout;
    std::memcpy(&layout, &map, sizeof(layout));
    EXPECT_EQ(layout.magic, emudev::TensorMapLayout::MAGIC);
    EXPECT_EQ(layout.rank, 3u);
    EXPECT_EQ(layout.data_type, uint32_t(CU_TENSOR_MAP_DATA_TYPE_BFLOAT16));
    EXPECT_EQ(layout.swizzle, CU_TENSOR_MAP_SWIZZLE_128B);
    EXPECT_EQ(layout.l2_promotion, CU_TENSOR_MAP_L2_PROMOTION_L2_256B);
    EXPECT_EQ(layout.global_address, reinterpret_cast<uintptr_t>(buffer_));
    EXPECT_EQ(layout.global_dim_minus1[1], 3u);
    EXPECT_EQ(layout.global_stride[1], 512u);
    EXPECT_EQ(layout.box_dim_minus1[1], 7u);

    const auto calls = emudev::calls();
    ASSERT_EQ(call_names(), (std::vector<std::string>{"cudaGetDriverEntryPointByVersion",
                                                      "cuTensorMapEncodeTiled"}));
    EXPECT_EQ(calls[0].symbol, "cuTensorMapEncodeTiled");
    EXPECT_EQ(calls[0].arg("cudaVersion"), 12000u);
    EXPECT_EQ(calls[0].arg("flags"), uint64_t(cudaEnableDefault));
    // The driver's order: interleave, swizzle, L2 promotion, fill.
    EXPECT_EQ(calls[1].arg("interleave"), uint64_t(CU_TENSOR_MAP_INTERLEAVE_NONE));
    EXPECT_EQ(calls[1].arg("swizzle"), uint64_t(CU_TENSOR_MAP_SWIZZLE_128B));
    EXPECT_EQ(calls[1].arg("l2Promotion"), uint64_t(CU_TENSOR_MAP_L2_PROMOTION_L2_256B));
    EXPECT_EQ(calls[1].find_arg("elementStrides")->values, (std::vector<uint64_t>{1, 1, 1}))
        << "empty element strides become ones";
    EXPECT_EQ(calls[1].find_arg("globalStrides")->values, (std::vector<uint64_t>{128, 512}));
}

TEST_F(MakeTensorMap, GivenElementStridesReachTheEncoder) {
    req_.element_strides = {1, 2, 1};
    (void)make(req_);
    const auto calls = emudev::calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].find_arg("elementStrides")->values, (std::vector<uint64_t>{1, 2, 1}));
}

TEST_F(MakeTensorMap, EveryCallLooksTheEncoderUpAgain) {
    (void)make(req_);
    (void)make(req_);
    EXPECT_EQ(call_names(), (std::vector<std::string>{
                                "cudaGetDriverEntryPointByVersion", "cuTensorMapEncodeTiled",
                                "cudaGetDriverEntryPointByVersion", "cuTensorMapEncodeTiled"}));
}

TEST_F(MakeTensorMap, ShapeChecksFailBeforeAnyCudaCall) {
    const std::string lengths =
        "Assertion `strides.size() == (uint32_t)dim-1 && box_size.size() == (uint32_t)dim && "
        "element_strides.size() == (uint32_t)dim` failed (";
    struct Case {
        const char* label;
        void (*mutate)(Request&);
        std::string expected;
    };
    const Case cases[] = {
        {"empty size", [](Request& r) { r.size.clear(); }, "Assertion `dim >= 1` failed ("},
        {"one stride too many", [](Request& r) { r.strides.push_back(1024); }, lengths},
        {"one stride too few", [](Request& r) { r.strides.pop_back(); }, lengths},
        {"box too short", [](Request& r) { r.box.pop_back(); }, lengths},
        {"box too long", [](Request& r) { r.box.push_back(1); }, lengths},
        {"element strides too short",
         [](Request& r) {
             r.element_strides = {1, 1};
         },
         lengths},
        {"element strides too long",
         [](Request& r) {
             r.element_strides = {1, 1, 1, 1};
         },
         lengths},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        emudev::clear_records();
        Request r = req_;
        c.mutate(r);
        const Failure f = failing(r);
        EXPECT_EQ(f.what.rfind("Assertion error (", 0), 0u) << f.what;
        EXPECT_NE(f.what.find("): " + c.expected), std::string::npos) << f.what;
        EXPECT_EQ(f.err.rfind(c.expected, 0), 0u) << f.err;
        EXPECT_TRUE(f.out.empty());
        EXPECT_TRUE(call_names().empty());
    }
}

TEST_F(MakeTensorMap, RankOneNeedsNoStrides) {
    Request r;
    r.size = {256};
    r.strides = {};
    r.box = {64};
    r.ptr = buffer_;
    (void)make(r);
    EXPECT_EQ(emudev::calls().back().result, CUDA_SUCCESS);
}

TEST_F(MakeTensorMap, LookupFailures) {
    struct Case {
        const char* label;
        cudaError_t error;
        cudaDriverEntryPointQueryResult status;
        std::string expected;
    };
    const Case cases[] = {
        {"the lookup call fails", cudaErrorInsufficientDriver, cudaDriverEntryPointSuccess,
         "CUDA driver version is insufficient for CUDA runtime version"},
        {"symbol not found", cudaSuccess, cudaDriverEntryPointSymbolNotFound,
         "Failed to load `cuTensorMapEncodeTiled`. cuda_status = 1"},
        {"version not sufficient", cudaSuccess, cudaDriverEntryPointVersionNotSufficent,
         "Failed to load `cuTensorMapEncodeTiled`. cuda_status = 2"},
        // A success status with a null pointer is refused instead of calling through it.
        {"null encoder", cudaSuccess, cudaDriverEntryPointSuccess,
         "Failed to load `cuTensorMapEncodeTiled`. cuda_status = 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        emudev::clear_records();
        emudev::fail_encoder_lookup(c.error, c.status);
        const Failure f = failing(req_);
        if (c.error != cudaSuccess) {
            EXPECT_EQ(f.what.rfind("CUDA error (", 0), 0u) << f.what;
            EXPECT_EQ(f.err.rfind("CUDA error (", 0), 0u) << f.err;
        } else {
            EXPECT_EQ(f.what.rfind("Assertion error (", 0), 0u) << f.what;
            EXPECT_NE(f.what.find("): Assertion `false` failed ("), std::string::npos) << f.what;
        }
        EXPECT_NE(f.what.find("): " + c.expected), std::string::npos) << f.what;
        EXPECT_NE(f.err.find("): " + c.expected + "\n"), std::string::npos) << f.err;
        EXPECT_EQ(call_names(), (std::vector<std::string>{"cudaGetDriverEntryPointByVersion"}));
        // The failed lookup leaves its error for cudaGetLastError, as the runtime does.
        EXPECT_EQ(cudaGetLastError(), c.error);
    }
}

TEST_F(MakeTensorMap, StickyErrorFailsTheLookup) {
    emudev::detail::record_device_fault(cudaErrorLaunchFailure);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    const Failure f = failing(req_);
    EXPECT_NE(f.what.find("): unspecified launch failure"), std::string::npos) << f.what;
}

TEST_F(MakeTensorMap, RejectedRequestIsDumpedBeforeTheAssertion) {
    req_.box = {64, 257, 1};  // box extents are at most 256
    req_.ptr = reinterpret_cast<void*>(uintptr_t(0xdead0000));
    const Failure f = failing(req_);

    const std::string dump_err = "Failed to create tensormap\nDim: 3\n";
    ASSERT_EQ(f.err.rfind(dump_err, 0), 0u) << f.err;
    const std::string assertion = f.err.substr(dump_err.size());
    EXPECT_EQ(assertion.rfind("Assertion `false` failed (", 0), 0u) << assertion;
    EXPECT_NE(assertion.find("tensor_map.h:"), std::string::npos) << assertion;
    EXPECT_EQ(assertion.substr(assertion.size() - 2), ")\n") << "no explanation";
    EXPECT_EQ(f.what, "Assertion error (" +
                          assertion.substr(
                              std::strlen("Assertion `false` failed ("),
                              assertion.size() - 2 - std::strlen("Assertion `false` failed (")) +
                          "): " + assertion.substr(0, assertion.size() - 1));

    EXPECT_EQ(f.out,
              "size: 64 4 3 \n"
              "strides: 128 512 \n"
              "box_size: 64 257 1 \n"
              "element_strides: 1 1 1 \n"
              "global ptr: 0xdead0000\n"
              "data_type: 9\n"
              "swizzle_mode: 3\n"
              "l2_promotion: 3\n"
              "interleave_mode: 0\n"
              "oob_fill: 0\n");
}

TEST_F(MakeTensorMap, DumpOfRankOnePrintsEmptyStrides) {
    Request r;
    r.size = {256};
    r.strides = {};
    r.box = {300};
    r.ptr = buffer_;
    r.type = CU_TENSOR_MAP_DATA_TYPE_FLOAT32;
    const Failure f = failing(r);
    EXPECT_EQ(f.err.rfind("Failed to create tensormap\nDim: 1\n", 0), 0u) << f.err;
    EXPECT_NE(f.out.find("\nstrides: \nbox_size: 300 \nelement_strides: 1 \n"), std::string::npos)
        << f.out;
    EXPECT_NE(f.out.find("data_type: 7\n"), std::string::npos);
}

}  // namespace
