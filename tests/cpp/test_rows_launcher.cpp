// The bf16 single-CTA launcher's checks, in order, with their messages; the empty batch and rows of
// width 0; and a launch that reaches the emulated device.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <cuda_kernels/v3/topk_select.cuh>
#include <emudev/control.h>

namespace {

using Cfg =
    TopkSelectConfig<__nv_bfloat16, int, false, false, true, 1024, 256, 2, 4096, 4096, 3, 512, 1>;
constexpr uint64_t SMEM = 109568;

// Output rows are written with 32-byte vector stores: the buffers are 64-byte aligned.
struct Buffers {
    alignas(64) uint16_t input[4 * 1024];
    alignas(64) int32_t index[4 * 1024];
    alignas(64) uint16_t value[4 * 1024];
    Buffers() {
        for (auto& v : input) v = 0x3F80;  // 1.0
        for (auto& v : index) v = -99;
        for (auto& v : value) v = 0;
    }
};

TopkSelectArgs good_args(Buffers& b) {
    TopkSelectArgs a{};
    a.batch_size = 4;
    a.vocab_size = 1000;
    a.topk = 5;
    a.input = b.input;
    a.output_value = b.value;
    a.output_index = b.index;
    a.stride_input_batch = 1024;
    a.stride_output_value_batch = 1024;
    a.stride_output_index_batch = 1024;
    a.return_value = true;
    a.shared_memory_size_per_sm = 2 * SMEM;
    return a;
}

// The message of the launcher's failure, "" when it succeeds.
std::string launch_error(const TopkSelectArgs& a) {
    emudev::reset_errors();
    try {
        topk_select_bf16_normal::run_topk_select_kernel<Cfg>(a);
    } catch (const lumvex::LVXException& e) {
        return e.what();
    }
    return "";
}

void expect_no_map_encoded() {
    for (const auto& call : emudev::calls()) {
        EXPECT_NE(call.name, "cuTensorMapEncodeTiled");
        EXPECT_NE(call.name, "cudaGetDriverEntryPointByVersion");
    }
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(Bf16Launcher, ChecksInOrder) {
    Buffers b;
    struct Case {
        const char* what;
        void (*mutate)(TopkSelectArgs&);
        const char* condition;  // "" for success
        const char* tail;
    };
    const Case cases[] = {
        {"sorted_value set", [](TopkSelectArgs& a) { a.sorted_value = true; },
         "args.sorted_value == Config::sorted_value", ": Dispatch failure"},
        {"sorted_index set", [](TopkSelectArgs& a) { a.sorted_index = true; },
         "args.sorted_index == Config::sorted_index", ": Dispatch failure"},
        {"return_value clear", [](TopkSelectArgs& a) { a.return_value = false; },
         "args.return_value == Config::return_value", ": Dispatch failure"},
        {"vocab_size 8388608", [](TopkSelectArgs& a) { a.vocab_size = 8388608; },
         "args.vocab_size < MAX_VOCAB_SIZE", ": `vocab_size` is too big"},
        {"topk 1025", [](TopkSelectArgs& a) { a.topk = 1025; }, "args.topk <= Kernel::MAX_TOPK",
         ": topk is too large. Maximum allowed: 1024\n"},
        {"one byte of shared memory short",
         [](TopkSelectArgs& a) { a.shared_memory_size_per_sm = 2 * SMEM - 1; },
         "smem_size * Kernel::TARGET_OCCUPANCY <= args.shared_memory_size_per_sm", ")"},
        {"row stride 4", [](TopkSelectArgs& a) { a.stride_input_batch = 4; },
         "args.stride_input_batch % 8 == 0", ": stride_input_batch must be 16B-aligned"},
        {"flags first", [](TopkSelectArgs& a) { a.sorted_index = true, a.topk = 5000; },
         "args.sorted_index == Config::sorted_index", ": Dispatch failure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TopkSelectArgs a = good_args(b);
        c.mutate(a);
        const std::string msg = launch_error(a);
        EXPECT_NE(msg.find(std::string("Assertion `") + c.condition + "` failed"),
                  std::string::npos)
            << msg;
        EXPECT_TRUE(ends_with(msg, c.tail)) << msg;
        EXPECT_NE(msg.find("topk_select.cuh"), std::string::npos) << msg;
    }
    // A flag byte is judged by its lowest bit.
    TopkSelectArgs a = good_args(b);
    const uint8_t three = 3, two = 2;
    memcpy(&a.return_value, &three, 1);
    EXPECT_EQ(launch_error(a), "");
    memcpy(&a.return_value, &two, 1);
    EXPECT_NE(launch_error(a).find("Dispatch failure"), std::string::npos);
}

TEST(Bf16Launcher, LimitsThatPass) {
    Buffers b;
    TopkSelectArgs a = good_args(b);
    a.topk = 1024;  // equal to MAX_TOPK: every row is short
    EXPECT_EQ(launch_error(a), "");
    a = good_args(b);
    a.shared_memory_size_per_sm = 2 * SMEM;
    a.stride_input_batch = 0;  // a stride of 0 passes the stride check
    EXPECT_EQ(launch_error(a), "");
}

TEST(Bf16Launcher, EmptyBatchAndEmptyRows) {
    Buffers b;
    // An empty batch returns after the checks without encoding a map or launching.
    TopkSelectArgs a = good_args(b);
    a.batch_size = 0;
    emudev::clear_records();
    EXPECT_EQ(launch_error(a), "");
    EXPECT_TRUE(emudev::launches().empty());
    expect_no_map_encoded();
    // Rows of width 0 are all short: only fill values, no map encoded.
    a = good_args(b);
    a.vocab_size = 0;
    a.idx_oob_fill_value = -3;
    a.value_oob_fill_value = 1.00390625f;
    emudev::clear_records();
    EXPECT_EQ(launch_error(a), "");
    ASSERT_EQ(emudev::launches().size(), 1u);
    expect_no_map_encoded();
    for (uint32_t r = 0; r < 4; ++r) {
        for (uint32_t s = 0; s < 8; ++s) {
            EXPECT_EQ(b.index[r * 1024 + s], s < 5 ? -3 : -99) << r << " " << s;
        }
        for (uint32_t s = 0; s < 16; ++s) {
            EXPECT_EQ(b.value[r * 1024 + s], s < 5 ? 0x3F80 : 0) << r << " " << s;  // 1.0
        }
    }
}

}  // namespace
