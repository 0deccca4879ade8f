#pragma once
// Internal state of the execution engine: grids, clusters, blocks, warps, fibers, mbarriers and
// the asynchronous copies in flight, and the functions one feature's source offers the others.
// Shared by the engine's source files only (hidden: none of it is exported from the library).

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <boost/context/detail/fcontext.hpp>

#include <emudev/detail/launch.h>
#include <emudev/engine.h>
#include <emudev/exec_control.h>
#include <emudev/tensor_map.h>

#pragma GCC visibility push(hidden)

namespace emudev::engine {

namespace bctx = boost::context::detail;

struct Grid;
struct Cluster;
struct Block;
struct Warp;
struct Fiber;
struct MBarrier;
struct CheckBlock;  // the shared-memory checker's state of a block (check.cpp)

// Thrown inside a fiber (or the scheduler) to end the grid after a fault; caught at the fiber's
// entry and in the scheduler.
struct GridAbort {};

// A context the engine can switch to: a fiber, or a worker's scheduler on its native stack.
struct Ctx {
    bctx::fcontext_t fc = nullptr;
    // AddressSanitizer's view of the stack (used with QUENNA_EMUDEV_ASAN).
    const void* stack_bottom = nullptr;
    size_t stack_size = 0;
    void* fake_stack = nullptr;
};

struct Stack {
    void* base = nullptr;  // lowest address: a 4 KiB red zone, then the stack
    size_t size = 0;       // usable bytes above the red zone
    void* top() const { return static_cast<char*>(base) + size + 4096; }
    void* bottom() const { return static_cast<char*>(base) + 4096; }
};

enum class Wait : uint8_t { None, Barrier, Warp, MBar, ClusterBar, Progress, Yield };

struct Fiber : Ctx {
    ThreadInfo info{};
    Block* block = nullptr;
    Cluster* cluster = nullptr;
    Warp* warp = nullptr;
    Stack stack;
    bool started = false;
    bool exited = false;
    bool queued = false;
    Wait wait = Wait::None;
    // What the fiber waits for (for the deadlock report).
    const char* wait_op = nullptr;
    uint32_t wait_addr = 0;
    uint32_t wait_arg = 0;
    // Result of the warp collective the fiber took part in.
    uint64_t coll_result = 0;
    bool coll_pred = false;
    bool coll_fault = false;
    // Cluster barrier: arrived in the phase cbar_phase and not yet waited.
    bool cbar_arrived = false;
    uint64_t cbar_phase = 0;
    // try_wait time-out emulation; test_wait polling without progress.
    bool timeout_toggle = false;
    uint64_t poll_epoch = 0;
    uint32_t poll_count = 0;
    // mbarriers this thread initialised since its last fence.
    std::vector<uint32_t> unfenced_inits;
};

struct MBarrier {
    uint32_t offset = 0;  // byte offset in the block's dynamic shared memory
    uint32_t expected = 0;
    uint32_t pending = 0;
    int32_t tx = 0;
    uint32_t phase = 0;  // number of completed phases
    bool fenced = false;
    bool valid = false;
    uint32_t init_thread = 0;
    Block* block = nullptr;  // the block whose shared memory holds the barrier
    std::vector<Fiber*> waiters;
};

// The operation of a warp collective: every WarpOp, then the four shuffle modes.
enum class CollectiveKind : uint8_t {
    Sync,
    Ballot,
    Any,
    All,
    Uni,
    ReduceAdd,
    ReduceMinU,
    ReduceMaxU,
    ReduceMinS,
    ReduceMaxS,
    ReduceAnd,
    ReduceOr,
    ReduceXor,
    MatchAny,
    MatchAll,
    Elect,
    ShflIdx,
    ShflUp,
    ShflDown,
    ShflBfly,
};
static_assert(static_cast<int>(CollectiveKind::Elect) == static_cast<int>(WarpOp::Elect));
static_assert(static_cast<int>(CollectiveKind::ReduceXor) == static_cast<int>(WarpOp::ReduceXor));
static_assert(static_cast<int>(ShflMode::Idx) == 0 && static_cast<int>(ShflMode::Bfly) == 3);
inline CollectiveKind collective_kind(WarpOp op) {
    return static_cast<CollectiveKind>(op);
}
inline CollectiveKind collective_kind(ShflMode mode) {
    return static_cast<CollectiveKind>(static_cast<uint8_t>(CollectiveKind::ShflIdx) +
                                       static_cast<uint8_t>(mode));
}
inline bool is_shuffle(CollectiveKind k) {
    return k >= CollectiveKind::ShflIdx;
}
// The WarpOp of a kind that is not a shuffle, the ShflMode of one that is.
inline WarpOp warp_op_of(CollectiveKind k) {
    return static_cast<WarpOp>(k);
}
inline ShflMode shfl_mode_of(CollectiveKind k) {
    return static_cast<ShflMode>(static_cast<uint8_t>(k) -
                                 static_cast<uint8_t>(CollectiveKind::ShflIdx));
}

struct Warp {
    uint32_t index = 0;
    uint32_t exited = 0;  // lanes that exited, or that do not exist in a partial warp
    Fiber* lanes[32] = {};
    struct Collective {
        CollectiveKind kind = CollectiveKind::Sync;
        uint32_t mask = 0;
        uint32_t arrived = 0;
        uint32_t b = 0, c = 0;
        bool wide = false;
        uint64_t values[32] = {};
    };
    std::vector<Collective> pending;
};

struct Block {
    Cluster* cluster = nullptr;
    uint3 idx{};
    uint32_t rank = 0;
    uint8_t* smem = nullptr;
    size_t smem_size = 0;      // dynamic and static shared memory together
    size_t dynamic_size = 0;   // the dynamic area, from the start of smem
    size_t static_offset = 0;  // the static area, after the dynamic one
    std::vector<Fiber> fibers;
    std::vector<Warp> warps;
    uint32_t live = 0;
    bool finished = false;
    // Block barrier.
    uint32_t bar_count = 0;
    BarrierKind bar_kind = BarrierKind::Sync;
    uint32_t bar_or = 0, bar_and = 1, bar_popc = 0;
    uint32_t bar_result = 0;
    std::vector<MBarrier> mbars;
    CheckBlock* check = nullptr;  // non-null while the shared-memory checker runs on the block
};

struct PendingCopy {
    bool is_tma = true;
    Block* dst_block = nullptr;
    uint32_t dst_offset = 0;
    uint32_t mbar_offset = 0;
    TensorMapLayout map{};
    int32_t coords[5] = {};
    uint32_t ncoords = 0;
    uint8_t data[16] = {};
    uint32_t bytes = 0;
    uint32_t issuer_block = 0, issuer_thread = 0;
};

struct Cluster {
    Grid* grid = nullptr;
    uint32_t index = 0;
    std::vector<Block> blocks;
    std::vector<Fiber*> all_fibers;  // in launch order over the blocks
    // Run queue (ring buffer of capacity all_fibers.size() + 1).
    std::vector<Fiber*> ring;
    size_t head = 0, tail = 0;
    std::vector<Fiber*> spinners;  // waiting for any progress
    uint64_t progress_epoch = 0;   // advanced by every change a polling thread may wait for
    Ctx sched;
    uint32_t live = 0;
    bool aborting = false;
    uint64_t rng = 0;
    // Cluster barrier.
    uint32_t cbar_arrived = 0;
    uint64_t cbar_phase = 0;
    std::vector<PendingCopy> copies;
    uint64_t bytes_read = 0, bytes_written = 0;
    uint64_t remote_store_bytes = 0, remote_smem_ops = 0;
    std::vector<uint32_t> order_scratch;
    std::vector<Fiber*> release_scratch;
};

struct Grid {
    const detail::LaunchRequest* req = nullptr;
    ExecutionControl control;
    uint32_t threads_per_block = 0;
    uint32_t cluster_blocks = 0;
    uint64_t num_clusters = 0;
    std::atomic<uint64_t> next_cluster{0};
    std::atomic<bool> aborted{false};
    std::atomic<uint64_t> bytes_read{0}, bytes_written{0}, blocks_run{0};
    std::atomic<uint64_t> remote_store_bytes{0}, remote_smem_ops{0};
    std::mutex fault_mutex;
    bool faulted = false;
    cudaError_t fault_code = cudaSuccess;
    std::string fault_message;
    bool fault_is_trap = false;
};

// Ends the grid with a fault of the shared-memory checker (the message is complete); the caller
// unwinds with GridAbort when it runs in kernel code, or returns and lets the fibers unwind.
void record_check_fault(Cluster& c, const std::string& message);

// Hooks of the shared-memory checker (check.cpp), called only for blocks whose `check` is set
// (except check_block_start, which decides that, and check_enter, which is cheap).
void check_block_start(Block& b, uint32_t threads);
void check_block_end(Block& b);
void check_switch(Fiber* f);  // the worker switches to `f` (null: to its scheduler)
void check_barrier(Block& b, bool cluster = false);  // a block or the cluster barrier completed
void check_exit(Fiber* f);  // f exits (before the barriers its exit may complete)
void check_warp_sync(Warp& w, uint32_t participants);
void check_mbar_arrive(Fiber* f, MBarrier& m);      // f's arrival (or complete_tx) on m
void check_remote_arrive(Fiber* f);                 // f arrived on an mbarrier of another block
void check_cluster_arrive(Fiber* f, bool release);  // f arrived at the cluster barrier
void check_mbar_phase(MBarrier& m);                 // a phase of m completed
// f saw a completed phase of m, in a wait of that scope.
void check_mbar_acquire(Fiber* f, MBarrier& m, MemScope scope);
// An asynchronous copy of `bytes` bytes into block `dst` at `offset`, completing on m.
void check_async_write(Fiber* issuer, Block& dst, uint32_t offset, uint32_t bytes, MBarrier& m,
                       const char* op);

// ---------------------------------------------------------------------------------------------
// What the engine's sources offer each other
// ---------------------------------------------------------------------------------------------
// Faults (faults.cpp). `where` names the running thread (or the cluster's blocks); record_fault
// keeps the grid's first fault and aborts the grid, the caller then unwinds.
std::string vformat(const char* fmt, va_list ap);
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string where(const Fiber* f, const Cluster* c);
void record_fault(Grid& g, cudaError_t code, const std::string& message, bool is_trap = false);
[[noreturn]] void vfault(cudaError_t code, const char* op, const char* fmt, va_list ap);

// Shared addresses (memory.cpp): the block and offset of `bytes` bytes at shared address `addr`,
// checked as smem_access checks them.
struct Decoded {
    Block* block;
    uint32_t offset;  // from the start of the block's dynamic shared memory
};
// An address of another block counts as one remote operation of the cluster unless
// `count_remote` is false (st.async counts itself).
Decoded decode_addr(Fiber* f, uint32_t addr, uint32_t bytes, uint32_t align, const char* op,
                    bool cta_only, bool count_remote = true);

// Barriers (barriers.cpp).
const char* barrier_name(BarrierKind k);
void complete_block_barrier(Block& b);
void complete_cluster_barrier(Cluster& c);

// Warp collectives (warp_collectives.cpp): after an exit, completes the collectives that now have
// every non-exited lane of their mask.
void check_collectives(Warp& w);

// mbarriers (mbarrier.cpp).
constexpr int32_t TX_LIMIT = (1 << 20) - 1;
MBarrier* find_mbar(Block& b, uint32_t offset);
void mbar_try_complete(Cluster& c, MBarrier& m);
void mbar_add_tx(MBarrier& m, int64_t delta, const char* op, uint32_t addr);

// Asynchronous copies (async_copy.cpp): lands one deferred copy, chosen by the order policy;
// false when none is in flight.
bool land_one(Cluster& c);

// Execution controls (exec_control.cpp): keeps the statistics of a grid that ended and counts it
// with the fiber order it ran in.
void record_launch_stats(const detail::LaunchStats& stats, FiberOrder order);

extern thread_local bool tl_check_running __attribute__((tls_model("initial-exec")));
inline void check_enter(Fiber* f, Block* b) {
    if (__builtin_expect(tl_check_running || (b != nullptr && b->check != nullptr), 0)) {
        check_switch(f);
    }
}

}  // namespace emudev::engine

#pragma GCC visibility pop
