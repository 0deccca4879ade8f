// Benchmark of the emulated device's execution engine on a top-k-like kernel: a block of 512
// threads streams a bf16 row through a ring of 3 TMA stages of 8192 elements (16 swizzled boxes
// of 512 elements, issued by one elected lane in each of warps 0 to 3 with arrive.expect_tx),
// every thread waits on the stage's mbarrier parity, reads its 16 elements with two 16-byte
// shared loads, counts the elements above a threshold with shared atomics and a warp ballot, and
// the block passes a barrier per round.
//
//   bench_engine [row_len] [rows]
// prints the time of one row of `row_len` elements (default 8388607) on one core, and elements
// per second for `rows` rows (default 64 rows of 1048576) over 1, 2, 4, ... host threads.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <emudev/builtins.h>
#include <emudev/detail/launch.h>
#include <emudev/exec_control.h>
#include <emudev/tensor_map.h>

#include "../tests/tensor_map_util.h"

namespace {

constexpr uint32_t THREADS = 512;
constexpr uint32_t ROUND = 8192;  // elements per round: 16 segments of 512
constexpr uint32_t STAGES = 3;
constexpr uint32_t STAGE_BYTES = ROUND * 2;
constexpr uint32_t HIST_OFFSET = STAGES * STAGE_BYTES;  // 256 counters
constexpr uint32_t BAR_OFFSET = HIST_OFFSET + 1024;
constexpr uint32_t SMEM = BAR_OFFSET + 64;

struct Args {
    uint32_t row_len;
    uint16_t threshold;
    unsigned* result;
};

// Arms the stage's mbarrier with one arrival expecting 4096 bytes, then loads this warp's four
// segments j = warp, warp+4, warp+8, warp+12, each 1024 bytes. The four producer warps therefore
// bring 16 KiB, one full stage, and make the four arrivals the barrier was initialised with.
// Example: round 5, warp 1 gives stage 2 and segments 81, 85, 89 and 93.
void issue_round(const CUtensorMap* map, uint8_t* s, uint32_t round, uint32_t warp) {
    const uint32_t stage = round % STAGES;
    const uint32_t bar = emudev::smem_addr(s + BAR_OFFSET + 8 * stage);
    emudev::mbar_arrive_expect_tx(bar, 4 * 1024);
    for (uint32_t j = warp; j < 16; j += 4) {
        const uint32_t seg = round * 16 + j;
        // The second coordinate advances 8 per segment and the third picks the block's own row, so
        // block b reads only row b.
        const int32_t coords[3] = {0, static_cast<int32_t>(seg * 8),
                                   static_cast<int32_t>(blockIdx.x)};
        emudev::tma_load_tile(map, bar, emudev::smem_addr(s + stage * STAGE_BYTES + j * 1024),
                              coords, 3, 0x12F0000000000000ull);
    }
}

__global__ void topk_like_kernel(const CUtensorMap map, Args a) {
    uint8_t* s = static_cast<uint8_t*>(emudev::dynamic_smem());
    unsigned* hist = reinterpret_cast<unsigned*>(s + HIST_OFFSET);
    const uint32_t t = threadIdx.x, warp = t / 32, lane = t % 32;
    // The __syncthreads below orders this zeroing, and thread 0's barrier setup, before any thread
    // touches them.
    if (t < 256) hist[t] = 0;
    if (t == 0) {
        for (uint32_t i = 0; i < STAGES; ++i) {
            // Count 4 means one arrival from the elected lane of each producer warp.
            emudev::mbar_init(emudev::smem_addr(s + BAR_OFFSET + 8 * i), 4);
        }
        emudev::mbar_fence_init();
    }
    __syncthreads();
    // Ceiling division, so a partial last round is still read. Example: 8388607 elements gives
    // (8388607 + 8191) / 8192 = 1024 rounds.
    const uint32_t rounds = (a.row_len + ROUND - 1) / ROUND;
    const bool producer = warp < 4;
    bool elected = false;
    // Only warps 0 to 3 elect, so exactly four lanes issue loads.
    if (producer) elected = emudev::warp_collective(emudev::WarpOp::Elect, 0, 0xFFFFFFFFu) != 0;
    if (elected) {
        // The prologue fills STAGES - 1 = 2 stages ahead, or fewer when the row has fewer rounds.
        for (uint32_t r = 0; r < STAGES - 1 && r < rounds; ++r) issue_round(&map, s, r, warp);
    }
    unsigned above = 0;
    for (uint32_t r = 0; r < rounds; ++r) {
        // Round r refills the stage of round r + 2, the one consumed in round r - 1. The
        // end-of-round __syncthreads guarantees every thread has finished reading it, and without
        // it a refill could overwrite live data.
        if (elected && r + STAGES - 1 < rounds) issue_round(&map, s, r + STAGES - 1, warp);
        const uint32_t stage = r % STAGES;
        // Each stage completes once every 3 rounds, so its phase parity alternates per reuse.
        // Example: round 4 uses stage 1 for the second time and waits on parity 1.
        emudev::mbar_wait_parity(emudev::smem_addr(s + BAR_OFFSET + 8 * stage), (r / STAGES) % 2);
        const uint32_t base = emudev::smem_addr(s + stage * STAGE_BYTES);
        // The thread's 16 elements: two swizzled 16-byte vectors.
        const uint32_t e0 = ((16 * t) ^ ((2 * t) & 48)) | ((2 * t) & 8);
        // Example: t = 4 gives e0 = 72 and e1 = 64, and t = 8 gives e0 = 144 and e1 = 152. Byte
        // addresses are twice the element index.
        const uint32_t e1 = ((16 * t) ^ ((2 * t) & 48)) | (8 ^ ((2 * t) & 8));
        const __int128 v0 = emudev::ld_shared_b128(base + 2 * e0);
        const __int128 v1 = emudev::ld_shared_b128(base + 2 * e1);
        uint16_t e[16];
        std::memcpy(e, &v0, 16);
        std::memcpy(e + 8, &v1, 16);
        unsigned mine = 0;
        for (int i = 0; i < 16; ++i) {
            // Compares raw bit patterns as unsigned integers, not as bf16 values. The histogram
            // bin is the top byte.
            if (e[i] > a.threshold) {
                ++mine;
                atomicAdd(&hist[e[i] >> 8], 1u);
            }
        }
        // Each lane contributes one ballot bit when it found any element. Only lane 0 accumulates
        // the warp's popcount, so `above` stays zero in every other lane.
        const unsigned warp_any = __ballot_sync(0xFFFFFFFFu, mine != 0);
        above += (lane == 0) ? static_cast<unsigned>(__builtin_popcount(warp_any)) : 0;
        // This barrier is what frees the stage for the refill issued at the start of the next
        // round.
        __syncthreads();
    }
    // Counts threads with non-zero `above`, which can only be lane 0 of each of the 16 warps.
    const unsigned total = __syncthreads_count(above != 0);
    if (t == 0) a.result[blockIdx.x] = total + hist[255];
}

__global__ void barrier_kernel(unsigned iterations) {
    for (unsigned i = 0; i < iterations; ++i) __syncthreads();
}
__global__ void shuffle_kernel(unsigned iterations, unsigned* out) {
    unsigned v = threadIdx.x;
    for (unsigned i = 0; i < iterations; ++i) v += __shfl_xor_sync(0xFFFFFFFFu, v, 1);
    // The conditional store makes the loop's result observable.
    if (v == 0xFFFFFFFFu) *out = v;
}

// Seconds per fiber arrival of a block barrier and of a warp shuffle, one block of 512 threads.
void sync_costs() {
    // One worker, so a single host thread runs the whole block and the times are per core.
    emudev::ExecutionControl ctl;
    ctl.workers = 1;
    emudev::set_execution_control(ctl);
    unsigned iterations = 2000, sink = 0;
    // The argument arrays are null-terminated, and each entry points at one parameter's value.
    void* bar_args[] = {&iterations, nullptr};
    unsigned* sinkp = &sink;
    void* shfl_args[] = {&iterations, &sinkp, nullptr};
    for (int k = 0; k < 2; ++k) {
        emudev::detail::LaunchRequest r{};
        if (k == 0) {
            r.func = reinterpret_cast<const void*>(&barrier_kernel);
            r.trampoline = &emudev::kernel_trampoline<unsigned>;
            r.args = bar_args;
        } else {
            r.func = reinterpret_cast<const void*>(&shuffle_kernel);
            r.trampoline = &emudev::kernel_trampoline<unsigned, unsigned*>;
            r.args = shfl_args;
        }
        r.kernel_name = k == 0 ? "barrier_kernel" : "shuffle_kernel";
        r.grid = dim3(1);
        r.block = dim3(THREADS);
        r.cluster = dim3(1);
        const auto t0 = std::chrono::steady_clock::now();
        emudev::detail::execute_grid(r);
        const auto t1 = std::chrono::steady_clock::now();
        const double s = std::chrono::duration<double>(t1 - t0).count();
        // Wall time is divided by both iterations and threads, giving cost per thread per
        // operation.
        std::printf("%s: %.1f ns per thread and operation (%u threads x %u)\n",
                    k == 0 ? "block barrier (bar.sync 0)" : "warp shuffle (shfl.sync.bfly)",
                    s / iterations / THREADS * 1e9, THREADS, iterations);
    }
}

// Returns wall seconds of one grid execution and writes the launch statistics through stats. A
// trapped kernel ends the process.
double run(uint32_t row_len, uint32_t rows, unsigned workers, const std::vector<uint16_t>& data,
           std::vector<unsigned>& result, emudev::detail::LaunchStats* stats) {
    emudev::ExecutionControl ctl;
    ctl.workers = workers;
    emudev::set_execution_control(ctl);
    // Rows are padded to a multiple of ROUND, so whole rounds never read past a row. Example:
    // 8388607 becomes 8388608.
    const uint32_t pitch = (row_len + ROUND - 1) / ROUND * ROUND;
    CUtensorMap map = emudev_test::bf16_row_map(data.data(), pitch, rows, row_len);
    // The threshold is compared against raw bit patterns in the kernel.
    Args a{row_len, 0x4000, result.data()};
    void* ptrs[] = {&map, &a, nullptr};
    emudev::detail::LaunchRequest r{};
    r.func = reinterpret_cast<const void*>(&topk_like_kernel);
    r.trampoline = &emudev::kernel_trampoline<const CUtensorMap, Args>;
    r.kernel_name = "topk_like_kernel";
    r.grid = dim3(rows);
    r.block = dim3(THREADS);
    r.cluster = dim3(1);
    r.dynamic_smem = SMEM;
    r.args = ptrs;
    const auto t0 = std::chrono::steady_clock::now();
    *stats = emudev::detail::execute_grid(r);
    const auto t1 = std::chrono::steady_clock::now();
    if (stats->trapped) {
        std::fprintf(stderr, "the benchmark kernel faulted: %s\n",
                     emudev::last_device_fault().c_str());
        std::exit(1);
    }
    return std::chrono::duration<double>(t1 - t0).count();
}

// Generates the padded length per row, so padding elements are filled too. The fixed seed makes
// the data repeat across runs.
std::vector<uint16_t> make_data(uint32_t row_len, uint32_t rows) {
    const size_t padded = (row_len + ROUND - 1) / ROUND * ROUND;
    std::vector<uint16_t> d(padded * rows);
    uint64_t x = 88172645463325252ull;
    for (auto& v : d) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        v = static_cast<uint16_t>(x & 0x7F7F);
    }
    return d;
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 on non-numeric input, and a zero-length row means zero rounds.
    const uint32_t long_len = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 8388607u;
    const uint32_t rows = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 64u;
    const uint32_t row_len = 1u << 20;
    sync_costs();
    {
        const std::vector<uint16_t> data = make_data(long_len, 1);
        std::vector<unsigned> result(1);
        emudev::detail::LaunchStats st;
        const double s = run(long_len, 1, 1, data, result, &st);
        std::printf(
            "one row of %u bf16 elements, 1 block of %u threads on one core: %.3f s "
            "(%.1f M elements/s, %.2f GB read by TMA)\n",
            long_len, THREADS, s, long_len / s / 1e6, st.global_bytes_read / 1e9);
    }
    const std::vector<uint16_t> data = make_data(row_len, rows);
    std::vector<unsigned> result(rows);
    // hardware_concurrency may report 0, hence the floor of 1. w doubles up to cores, e.g. 1, 2,
    // 4, 8 for 12 cores.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    double base = 0;
    std::printf("%u rows of %u elements:\n", rows, row_len);
    for (unsigned w = 1; w <= cores; w *= 2) {
        emudev::detail::LaunchStats st;
        const double s = run(row_len, rows, w, data, result, &st);
        const double eps = static_cast<double>(row_len) * rows / s;
        // The single-thread time is the baseline for every later speed-up.
        if (w == 1) base = s;
        std::printf(
            "  %2u host threads: %.3f s, %.1f M elements/s (%.1f M per thread), "
            "speed-up %.2f\n",
            w, s, eps / 1e6, eps / w / 1e6, base / s);
    }
    return 0;
}
