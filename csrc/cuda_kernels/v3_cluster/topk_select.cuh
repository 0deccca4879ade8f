#pragma once
// The bfloat16 cluster family: a cluster of 16 thread blocks selects the `topk` largest elements of
// one row. Every block scans its share of the row's segments with the ordinary bfloat16 row scan,
// sends its top `topk` into block 0's shared memory with asynchronous remote stores, and block 0
// merges the 16 partial results with one more exact selection and writes the row.
// Launcher `run_topk_select_kernel`, the kernel `topk_kernel` and its class
// `TopkSelectKernelBF16Cluster`; each configuration unit in instantiations/ instantiates the
// launcher.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <lumvex/common/exception.h>
#include <lumvex/device/cuda/sm90/intrinsics.h>
#include <quenna_platform/device.h>
#include <quenna_platform/runtime.h>
#include <structs/structs.h>

#include "../common_parts/kernel_base.cuh"
#include "../common_parts/selection_bf16.cuh"
#include "../utils/config.h"
#include "topk_select.h"

namespace topk_select_bf16_cluster {

// The cluster plan: the single-CTA plan followed by block 0's two receive barriers and one count
// word per rank.
template <typename Config>
struct ClusterSharedMemoryPlan {
    topk_select_common::SharedMemoryPlan<Config> base;
    // K: the count words and the received keys; P: the received pairs. Arrival count 1 each.
    uint64_t receive_keys_barrier;
    uint64_t receive_pairs_barrier;
    uint32_t count_words[Config::CLUSTER_SIZE];
};

// One 4-byte asynchronous store into block 0's shared memory: `remote` is the 32-bit
// shared::cluster address of the destination; the 4 bytes complete on the barrier at `bar`'s
// offset in the destination block.
static __device__ __forceinline__ void st_async_32b(uint32_t remote, const uint32_t& value,
                                                    cutlass::arch::ClusterTransactionBarrier& bar) {
    lumvex::st_async_b32(remote, value, bar);
}

template <typename Config>
struct TopkSelectKernelBF16Cluster : topk_select_common::TopkSelectKernelBF16Base<Config> {
    using Base = topk_select_common::TopkSelectKernelBase<Config>;
    using BF16Base = topk_select_common::TopkSelectKernelBF16Base<Config>;
    using TmaParams = typename Base::TmaParams;
    using BasePlan = typename Base::SharedMemoryPlanBase;
    using Plan = ClusterSharedMemoryPlan<Config>;
    using Barrier = cutlass::arch::ClusterTransactionBarrier;
    using PivotAndQuota = typename BF16Base::PivotAndQuota;
    static constexpr uint32_t MAX_TOPK = Config::MAX_TOPK;
    static constexpr uint32_t TARGET_OCCUPANCY = Config::TARGET_OCCUPANCY;
    static constexpr uint32_t NUM_THREADS = Config::NUM_THREADS;
    static constexpr uint32_t CLUSTER_SIZE = Config::CLUSTER_SIZE;
    static constexpr uint32_t B = Config::B;
    static constexpr uint32_t SEG_SIZE = topk_select_common::SEG_SIZE;
    static constexpr uint32_t SEGS_PER_ROUND = B / SEG_SIZE;
    static constexpr uint32_t NUM_WARPS = NUM_THREADS / 32;

    // What every block sends to block 0: its MAX_TOPK survivor positions as values words (two
    // bfloat16 values per 32-bit word) and as selected pairs, and one count word.
    static constexpr uint32_t KEY_BYTES_PER_BLOCK = 2 * MAX_TOPK;
    static constexpr uint32_t PAIR_BYTES_PER_BLOCK = 8 * MAX_TOPK;
    static constexpr uint32_t KEYS_TX_BYTES = CLUSTER_SIZE * (4 + KEY_BYTES_PER_BLOCK);
    static constexpr uint32_t PAIRS_TX_BYTES = CLUSTER_SIZE * PAIR_BYTES_PER_BLOCK;
    // The merge: 16384 keys as 8192 values words, 33 words per thread (threads 0 to 248).
    static constexpr uint32_t MERGE_KEYS = CLUSTER_SIZE * MAX_TOPK;
    static constexpr uint32_t MERGE_WORDS = MERGE_KEYS / 2;
    static constexpr uint32_t MERGE_WORDS_PER_THREAD = 33;
    // Count-word bit 31: the sending block saw a NaN.
    static constexpr uint32_t COUNT_NAN_BIT = 0x80000000u;

    static_assert(std::is_same_v<typename Config::ValueT, __nv_bfloat16>, "bfloat16 rows");
    static_assert(!Config::SORTED_VALUE && CLUSTER_SIZE == 16, "the 16-block cluster family");
    static_assert(NUM_THREADS == 256 && MAX_TOPK == 1024 && B == 4096,
                  "the exchange is laid out for 256 threads, 1024 survivors and rounds of 4096");
    static_assert(MERGE_WORDS_PER_THREAD * NUM_THREADS >= MERGE_WORDS, "the merge keys fit");
    // Layout of the exchange areas in block 0.
    static_assert(offsetof(BasePlan, candidate_pairs) == 16384 &&
                      sizeof(BasePlan::candidate_pairs) >= CLUSTER_SIZE * KEY_BYTES_PER_BLOCK,
                  "the received keys fit the candidate buffer");
    static_assert(offsetof(BasePlan, tma_ring) == 81920 &&
                      sizeof(BasePlan::tma_ring) == CLUSTER_SIZE * PAIR_BYTES_PER_BLOCK,
                  "the received pairs fill the TMA ring");
    static_assert(offsetof(Plan, receive_keys_barrier) == 215280 &&
                      offsetof(Plan, receive_pairs_barrier) == 215288 &&
                      offsetof(Plan, count_words) == 215296,
                  "receive barriers and count words follow the single-CTA plan");

    static __device__ __forceinline__ Barrier& as_barrier(uint64_t& b) {
        return *reinterpret_cast<Barrier*>(&b);
    }

    // Block 0's wait for the one phase of a receive barrier. Its bytes were stored by the other
    // blocks, whose st.async completions release at cluster scope: a wait at CTA scope would not
    // order block 0's reads after their stores, so this one acquires at cluster scope.
    static __device__ __forceinline__ void wait_received(const uint64_t* bar) {
        lumvex::mbarrier_wait_parity<lumvex::WaitScope::CLUSTER>(
            bar, 0, topk_select_common::TMA_WAIT_SUSPEND_HINT_NS);
    }

    // The 32-bit shared::cluster address of `p` (a position in the caller's workspace) in block 0.
    static __device__ __forceinline__ uint32_t in_block0(const void* p) {
        return cute::set_block_rank(cute::cast_smem_ptr_to_uint(p), 0u);
    }

    // First body slot of rank r's share: its sixteenth of the virtual row (tail chunk, then the
    // body slots), rounded down to a whole body slot.
    static __device__ __forceinline__ uint32_t share_begin_segment(uint32_t r, uint32_t total,
                                                                   uint32_t tail_chunk_size) {
        const uint32_t p = (total * r) >> 4;
        return p > tail_chunk_size ? (p - tail_chunk_size) >> topk_select_common::SEG_SHIFT : 0u;
    }

    static __device__ __forceinline__ void topk_select_kernel_devfunc(const TopkSelectArgs& args,
                                                                      const TmaParams& tma) {
        QP_DYNAMIC_SMEM(uint8_t, wksp_buf);
        Plan& cplan = *reinterpret_cast<Plan*>(wksp_buf);
        BasePlan& plan = cplan.base;
        using Epilogue = typename Base::Epilogue;

        // 1. Identity: the grid's x extent is the cluster, so blockIdx.x is the rank in it.
        const uint32_t rank = blockIdx.x;
        const uint32_t row = blockIdx.y;
        const uint32_t tid = threadIdx.x;
        const uint32_t warp = cutlass::canonical_warp_idx_sync();
        const uint32_t lane = tid & 31u;
        const uint32_t row_len = topk_select_common::read_row_len(args, row);

        // 2. Short row: block 0 writes it from its length and the input alone; the others end.
        if (row_len <= args.topk) {
            if (rank == 0) {
                Epilogue::template topk_select_epilogue<true>(nullptr, nullptr, args, row, row_len,
                                                              tid, *wksp_buf);
            }
            return;
        }

        // 3. Workspace, with block 0's receive barriers (initialised in every block, fenced at
        // cluster scope before the cluster barrier below).
        Base::init_shared_memory(plan, tid, [&] {
            Barrier::init(&cplan.receive_keys_barrier, 1);
            Barrier::init(&cplan.receive_pairs_barrier, 1);
        });

        // 4. Work split.
        const topk_select_common::RowSplit split = Base::split_row(row_len);
        const uint32_t H = split.body_segs;
        const uint32_t F = split.tail_chunk_size;
        const uint32_t total = F + SEG_SIZE * H;
        const uint32_t share_start = share_begin_segment(rank, total, F);
        const uint32_t share_end = share_begin_segment(rank + 1, total, F);
        const uint32_t share_count = share_end - share_start;
        const uint32_t tail_chunk = rank == 0 ? F : 0u;
        const uint32_t tail_len = rank == 0 ? split.tail_len : 0u;
        // The share's schedule (the row scan makes the same one): its sample rounds hold the
        // first segments of the share, the rest is streamed.
        const topk_select_common::RoundSchedule rs =
            Base::schedule_rounds(tail_chunk, tail_len, H, share_count);
        const uint32_t sampled_segs = SEGS_PER_ROUND * rs.sample_rounds;
        const uint32_t streamed = rs.seq_segs > sampled_segs ? rs.seq_segs - sampled_segs : 0u;
        // Streaming rounds in which this warp's slot holds one of the block's segments.
        const uint32_t warp_rounds =
            streamed > warp ? (streamed - warp + NUM_WARPS - 1) / NUM_WARPS : 0u;

        // 5. Row scan over the share.
        const auto round_slice_limit = [&](uint32_t i) { return i < warp_rounds; };
        uint32_t real_pairs = 0;
        bool nan_flag = false;
        const uint32_t final_idx = BF16Base::template scan_segs<true>(
            tma, plan, row, tail_chunk, tail_len, H, share_start, share_count, args.topk, tid, warp,
            lane, real_pairs, nan_flag, round_slice_limit);

        // 6. Exchange: every block sends its result to block 0.
        const bool row_flag = __syncthreads_or(nan_flag) != 0;
        // Release: block 0's last accesses of its candidate buffer and ring (and every block's
        // barrier initialisation) are ordered before the remote stores that follow the wait.
        lumvex::barrier_cluster_arrive_release();
        lumvex::barrier_cluster_wait_acquire();
        if (rank == 0 && warp == 0 && cute::elect_one_sync()) {
            Barrier::arrive_and_expect_tx(&cplan.receive_keys_barrier, KEYS_TX_BYTES);
            Barrier::arrive_and_expect_tx(&cplan.receive_pairs_barrier, PAIRS_TX_BYTES);
        }
        send_to_block0(cplan, rank, final_idx, real_pairs, row_flag, tid, warp);
        if (rank != 0) return;

        // 7. Merge in block 0.
        merge_and_write(cplan, *wksp_buf, args, row, row_len, final_idx, row_flag, tid, warp, lane);
    }

    // Sends the count word, the values words and the selected pairs of the block's final survivor
    // array to block 0's count word `rank`, received-keys area and received-pairs area.
    static __device__ __forceinline__ void send_to_block0(Plan& cplan, uint32_t rank,
                                                          uint32_t final_idx, uint32_t real_pairs,
                                                          bool row_flag, uint32_t tid,
                                                          uint32_t warp) {
        BasePlan& plan = cplan.base;
        Barrier& keys_bar = as_barrier(cplan.receive_keys_barrier);
        Barrier& pairs_bar = as_barrier(cplan.receive_pairs_barrier);
        const uint64_t* const survivors = plan.survivor_pairs[final_idx];
        if (warp == 0 && cute::elect_one_sync()) {
            const uint32_t count = real_pairs | (row_flag ? COUNT_NAN_BIT : 0u);
            st_async_32b(in_block0(&cplan.count_words[rank]), count, keys_bar);
        }
        // Keys: thread t packs the values of positions 8t to 8t + 7 into four values words.
        uint8_t* const keys_area = reinterpret_cast<uint8_t*>(plan.candidate_pairs);
        if (tid < MAX_TOPK / 8) {
            uint4 keys;
            uint32_t* const k = &keys.x;
#pragma unroll
            for (uint32_t j = 0; j < 4; ++j) {
                uint4 chunk;
                topk_select_common::ld_shared<4>(&chunk.x, survivors + 8 * tid + 2 * j);
                k[j] = (chunk.y & 0xFFFFu) | (chunk.w << 16);
            }
            lumvex::st_async(in_block0(keys_area + KEY_BYTES_PER_BLOCK * rank + 16 * tid), keys,
                             keys_bar);
        }
        // Pairs: thread t sends positions 2t, 2t + 1 and 512 + 2t, 513 + 2t.
        uint8_t* const pairs_area = reinterpret_cast<uint8_t*>(plan.tma_ring);
#pragma unroll
        for (uint32_t h = 0; h < 2; ++h) {
            ulonglong2 pairs;
            topk_select_common::ld_shared<2>(&pairs.x, survivors + MAX_TOPK / 2 * h + 2 * tid);
            lumvex::st_async(in_block0(pairs_area + PAIR_BYTES_PER_BLOCK * rank +
                                       PAIR_BYTES_PER_BLOCK / 2 * h + 16 * tid),
                             pairs, pairs_bar);
        }
    }

    // Block 0: one exact selection of the top `topk` among the 16 received results (block order,
    // each block's survivor order), the NaN policy and the output.
    static __device__ __forceinline__ void merge_and_write(Plan& cplan, uint8_t& wksp,
                                                           const TopkSelectArgs& args, uint32_t row,
                                                           uint32_t row_len, uint32_t own_idx,
                                                           bool row_flag, uint32_t tid,
                                                           uint32_t warp, uint32_t lane) {
        BasePlan& base = cplan.base;
        uint8_t* const smem = reinterpret_cast<uint8_t*>(&base);
        const uint32_t topk = args.topk < MAX_TOPK ? args.topk : MAX_TOPK;

        // Keys and count words.
        wait_received(&cplan.receive_keys_barrier);
        topk_select_common::SharedMemoryPlanMethods<Config>::clear_reconstruct_histograms(base,
                                                                                          tid);
        __syncthreads();
        const uint32_t word = lane < CLUSTER_SIZE ? cplan.count_words[lane] : 0u;
        const uint32_t total = __reduce_add_sync(0xFFFFFFFFu, word & ~COUNT_NAN_BIT);
        const bool merge_nan = row_flag || (word & COUNT_NAN_BIT) != 0;

        const uint32_t first_word = MERGE_WORDS_PER_THREAD * tid;
        const uint32_t my_words =
            first_word < MERGE_WORDS
                ? (MERGE_WORDS - first_word < MERGE_WORDS_PER_THREAD ? MERGE_WORDS - first_word
                                                                     : MERGE_WORDS_PER_THREAD)
                : 0u;
        const uint32_t* const keys = reinterpret_cast<const uint32_t*>(base.candidate_pairs);
        __nv_bfloat162 values[MERGE_WORDS_PER_THREAD];
#pragma unroll
        for (uint32_t j = 0; j < MERGE_WORDS_PER_THREAD; ++j) {
            if (j < my_words) values[j] = topk_select_common::u32_as_bf162(keys[first_word + j]);
        }
        BF16Base::template histogram_radix_msb<MERGE_WORDS_PER_THREAD, 1>(base.histograms[0],
                                                                          values, my_words);
        __syncthreads();
        // Filler keys (the positions beyond each block's real-pair count) rank above every real
        // key: the pivot sits at position topk + fillers.
        const uint32_t fillers = total < MERGE_KEYS ? MERGE_KEYS - total : 0u;
        const PivotAndQuota pq =
            BF16Base::template compute_pivot_and_quota<true, MERGE_WORDS_PER_THREAD, 1>(
                topk, fillers, values, my_words, lane, warp, base);

        // Pairs.
        wait_received(&cplan.receive_pairs_barrier);
        __syncthreads();
        const uint32_t out_idx = own_idx ^ 1u;
        uint32_t dst =
            BF16Base::smem_offset(smem, &base.survivor_pairs[out_idx][0]) + 8u * pq.prefix;
        uint32_t equal_quota = pq.equal_quota;
        const uint32_t pairs_at = BF16Base::smem_offset(smem, base.tma_ring);
#pragma unroll
        for (uint32_t j = 0; j < MERGE_WORDS_PER_THREAD; ++j) {
            if (j < my_words) {
                BF16Base::template copy_selected_pairs_to_survivor<true>(
                    smem, dst, equal_quota, pq.pivot, values[j], pairs_at + 16u * (first_word + j));
            }
        }

        if (__syncthreads_or(merge_nan)) {
            Base::take_action_when_have_nan(args, row);
            return;
        }
        Base::template stage_output_and_epilogue<Config::SORTED_INDEX>(base, wksp, args, row,
                                                                       row_len, out_idx, tid);
    }
};

// At most 256 threads per block, at least one block per multiprocessor, at most 16 blocks per
// cluster.
template <typename Kernel>
static __global__ void __launch_bounds__(Kernel::NUM_THREADS, Kernel::TARGET_OCCUPANCY,
                                         Kernel::CLUSTER_SIZE)
    topk_kernel(const TopkSelectArgs args, const QP_GRID_CONSTANT typename Kernel::TmaParams tma) {
    Kernel::topk_select_kernel_devfunc(args, tma);
}

template <typename Config>
void run_topk_select_kernel(const TopkSelectArgs& args) {
    using Kernel = TopkSelectKernelBF16Cluster<Config>;
    constexpr uint64_t smem_size = topk_smem_size<Config>();
    static_assert(sizeof(typename Kernel::Plan) <= smem_size, "the plan fits the workspace");

    {
        // The flags are judged by the lowest bit of each byte of the record.
        const TopkSelectArgs& record = args;
        const topk_select_common::DispatchFlags args =
            topk_select_common::DispatchFlags::of(record);
        LVX_ASSERT(args.sorted_value == Config::sorted_value, ": Dispatch failure");
        LVX_ASSERT(args.sorted_index == Config::sorted_index, ": Dispatch failure");
        LVX_ASSERT(args.return_value == Config::return_value, ": Dispatch failure");
    }
    LVX_ASSERT(args.vocab_size < MAX_VOCAB_SIZE, ": `vocab_size` is too big");
    LVX_ASSERT(args.topk <= Kernel::MAX_TOPK, ": topk is too large. Maximum allowed: %d\n",
               int(Kernel::MAX_TOPK));
    LVX_ASSERT(smem_size * Kernel::TARGET_OCCUPANCY <= args.shared_memory_size_per_sm);
    LVX_CHECK_CUDA(cudaFuncSetAttribute(
        topk_kernel<Kernel>, cudaFuncAttributeMaxDynamicSharedMemorySize, int(smem_size)));
    LVX_CHECK_CUDA(cudaFuncSetAttribute(topk_kernel<Kernel>,
                                        cudaFuncAttributeNonPortableClusterSizeAllowed, 1));
    LVX_ASSERT(args.stride_input_batch % 8 == 0, ": stride_input_batch must be 16B-aligned");

    Kernel::launch_rows(args, topk_kernel<Kernel>, dim3(Config::CLUSTER_SIZE, args.batch_size, 1),
                        dim3(Config::CLUSTER_SIZE, 1, 1));
}

}  // namespace topk_select_bf16_cluster
