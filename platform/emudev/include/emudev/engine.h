#pragma once
// The emulated device's execution engine, as seen by the device features built on it (builtins.h,
// the CuTe/CUTLASS stand-ins, lumvex's emulated branches).
//
// A grid runs as clusters of blocks; every block's threads are fibers in warps of 32. All blocks of
// one cluster run on one host worker thread, so the engine state of a cluster needs no locks; the
// clusters of a grid run in parallel on the worker pool.
//
// Every function below that names "the running thread" must be called from kernel code (inside a
// fiber); called from the host it throws std::logic_error.
//
// Shared-memory addresses. The 32-bit shared window address of a block's dynamic shared memory
// starts at SMEM_WINDOW_BASE and is the same range in every block (offsets below 2^18). An address
// mapped to block `rank` of the cluster (mapa) carries SMEM_CLUSTER_FLAG and the rank in bits 18 to
// 21:
//     cluster address = SMEM_CLUSTER_FLAG | rank << SMEM_RANK_SHIFT | window address.
// Both forms survive widening to a pointer and converting back (smem_addr), and both are accepted
// by the checked accessors, which map them to the right block's buffer on every access.

#include <cstddef>
#include <cstdint>

#include <emudev/runtime.h>

namespace emudev {

// ---------------------------------------------------------------------------------------------
// Shared-memory window layout
// ---------------------------------------------------------------------------------------------
inline constexpr uint32_t SMEM_WINDOW_BASE = 1024;       // first byte of dynamic shared memory
inline constexpr uint32_t SMEM_WINDOW_LIMIT = 1u << 18;  // window addresses lie below this
inline constexpr uint32_t SMEM_RANK_SHIFT = 18;
inline constexpr uint32_t SMEM_CLUSTER_FLAG = 1u << 22;  // marks a shared::cluster address
inline constexpr uint32_t MAX_CLUSTER_BLOCKS = 16;

// ---------------------------------------------------------------------------------------------
// The running thread
// ---------------------------------------------------------------------------------------------
struct ThreadInfo {
    uint3 thread_idx;
    uint3 block_idx;
    dim3 block_dim;
    dim3 grid_dim;
    uint32_t linear_tid;  // x + y * blockDim.x + z * blockDim.x * blockDim.y
    uint32_t lane;        // linear_tid % 32
    uint32_t warp;        // linear_tid / 32
    uint32_t cluster_rank;
    uint32_t cluster_size;
    uint3 cluster_idx;  // %cluster_ctaid: block index within the cluster
    dim3 cluster_dim;   // %cluster_nctaid
};

namespace detail {
// The running fiber's identity; null outside kernel code.
extern thread_local const ThreadInfo* tl_thread_info __attribute__((tls_model("initial-exec")));
[[noreturn]] void not_in_kernel(const char* what);
}  // namespace detail

inline const ThreadInfo& current_thread() {
    const ThreadInfo* t = detail::tl_thread_info;
    if (__builtin_expect(t == nullptr, 0)) detail::not_in_kernel("a device built-in");
    return *t;
}
inline bool in_kernel() {
    return detail::tl_thread_info != nullptr;
}

inline uint3 thread_idx() {
    return current_thread().thread_idx;
}
inline uint3 block_idx() {
    return current_thread().block_idx;
}
inline dim3 block_dim() {
    return current_thread().block_dim;
}
inline dim3 grid_dim() {
    return current_thread().grid_dim;
}
inline uint32_t lane_id() {
    return current_thread().lane;
}
inline uint32_t warp_id() {
    return current_thread().warp;
}  // warp-uniform by construction
inline uint32_t cluster_rank() {
    return current_thread().cluster_rank;
}
inline uint32_t cluster_size() {
    return current_thread().cluster_size;
}
inline uint3 cluster_block_idx() {
    return current_thread().cluster_idx;
}
inline dim3 cluster_dim() {
    return current_thread().cluster_dim;
}
const char* kernel_name();  // of the running grid

// The running block's dynamic shared memory (aligned to 1024 bytes) and its size in bytes.
void* dynamic_smem();
size_t dynamic_smem_size();
// Bytes of the running block's shared memory: the dynamic area and, after it, the static area of
// the kernel's static shared variables (emudev/static_smem.h).
size_t block_smem_size();

// ---------------------------------------------------------------------------------------------
// Shared addresses
// ---------------------------------------------------------------------------------------------
// Generic pointer -> 32-bit shared address (__cvta_generic_to_shared). A pointer into the running
// block's dynamic shared memory gives its window address; a pointer that is a widened window
// address gives that address back. A shared::cluster address widened to a pointer is no generic
// address (the conversion is undefined for it on the hardware) and is a fault, as is anything else
// outside shared memory.
uint32_t smem_addr(const void* p);
// Shared window address -> generic pointer of the same address (the inverse widening: the window
// address as the pointer value). smem_addr(smem_generic(a)) == a for a window address.
inline void* smem_generic(uint32_t addr) {
    return reinterpret_cast<void*>(uintptr_t{addr});
}
// mapa: the address of the same offset in block `rank` of the cluster (cluster form). A fault for
// a rank outside the cluster.
uint32_t smem_map_rank(uint32_t addr, uint32_t rank);
// getctarank: the cluster rank of the block an address belongs to (window form: the running block).
uint32_t smem_rank_of(uint32_t addr);
// True for an address in cluster form.
inline bool smem_is_cluster_addr(uint32_t addr) {
    return (addr & SMEM_CLUSTER_FLAG) != 0;
}
// The window address without the cluster form's rank bits.
inline uint32_t smem_window_part(uint32_t addr) {
    return addr & (SMEM_CLUSTER_FLAG - 1) & (SMEM_WINDOW_LIMIT - 1);
}

// Checked access: the host pointer of `bytes` bytes at shared address `addr`, which must lie
// inside the dynamic shared memory of its block (the running block for a window address, block
// `rank` for a cluster address) and be aligned to `align`. `op` names the operation in the fault.
// With `cta_only`, a cluster address of another block is a fault (shared::cta state space).
void* smem_access(uint32_t addr, uint32_t bytes, uint32_t align, const char* op,
                  bool cta_only = true);
// The same for a generic pointer (converted with smem_addr first).
void* smem_access_ptr(const void* p, uint32_t bytes, uint32_t align, const char* op,
                      bool cta_only = true);

template <typename T>
inline T smem_load(uint32_t addr, const char* op = "ld.shared") {
    T v;
    __builtin_memcpy(&v, smem_access(addr, sizeof(T), sizeof(T), op), sizeof(T));
    return v;
}
template <typename T>
inline void smem_store(uint32_t addr, const T& v, const char* op = "st.shared") {
    __builtin_memcpy(smem_access(addr, sizeof(T), sizeof(T), op), &v, sizeof(T));
}

// ld.shared.b128 / st.shared.b128 through a window address (16-byte aligned).
inline __int128 ld_shared_b128(uint32_t addr) {
    return smem_load<__int128>(addr, "ld.shared.b128");
}
inline void st_shared_b128(uint32_t addr, __int128 v) {
    smem_store<__int128>(addr, v, "st.shared.b128");
}
// The spellings of mapa and getctarank used by lumvex.
inline uint32_t map_shared_rank(uint32_t addr, uint32_t rank) {
    return smem_map_rank(addr, rank);
}
inline uint32_t shared_rank(uint32_t addr) {
    return smem_rank_of(addr);
}

// ---------------------------------------------------------------------------------------------
// Global memory byte counters (per launch; see LaunchStats)
// ---------------------------------------------------------------------------------------------
void count_global_read(uint64_t bytes);
void count_global_write(uint64_t bytes);
// A counted global store or load of `bytes` bytes (1, 2, 4, 8, 16 or 32), which must be aligned
// to its size (a 32-byte vector access to 32 bytes, as the hardware requires).
void global_store(void* dst, const void* src, uint32_t bytes);
void global_load(void* dst, const void* src, uint32_t bytes);

// ---------------------------------------------------------------------------------------------
// Faults, trap, printf
// ---------------------------------------------------------------------------------------------
// A strict error of the emulated device: the message names the kernel, block, thread and
// operation; the grid ends at once, the launch leaves `code` as the sticky error, and the message
// goes to stderr and to exec_control.h's last_device_fault(). Called outside kernel code (in the
// engine itself) it names the kernel and block being run.
[[noreturn]] void fault(const char* op, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void fault_with(cudaError_t code, const char* op, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
// PTX trap: the grid ends, the next runtime call after the launch reports cudaErrorLaunchFailure.
[[noreturn]] void trap();
// Device printf: formats on the host and writes to stdout; everything a grid printed is flushed
// before its launch returns.
int device_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ---------------------------------------------------------------------------------------------
// Block barrier (bar.sync 0 / bar.red) and warp collectives
// ---------------------------------------------------------------------------------------------
enum class BarrierKind : uint8_t { Sync, RedOr, RedAnd, RedPopc };
// Every non-exited thread of the block arrives; the result is the reduction of `pred` over them
// (OR / AND as 0 or 1, POPC as the count; 0 for Sync). Mixing kinds in one barrier is a fault.
uint32_t block_sync(BarrierKind kind, int pred);

enum class ShflMode : uint8_t { Idx, Up, Down, Bfly };
// shfl.sync with the PTX operands b and c (c = clamp | segmask << 8). Returns the value read and
// sets *valid to the predicate (source lane in range). Reading a lane that has exited is a fault.
uint32_t warp_shfl(ShflMode mode, uint32_t value, uint32_t b, uint32_t c, uint32_t mask,
                   bool* valid = nullptr);
// The same for a 64-bit value (both halves from the same source lane).
uint64_t warp_shfl64(ShflMode mode, uint64_t value, uint32_t b, uint32_t c, uint32_t mask,
                     bool* valid = nullptr);
// C++ width parameter -> the c operand: __shfl_sync/_down/_xor use ((32 - width) << 8) | 31,
// __shfl_up_sync uses (32 - width) << 8.
inline uint32_t shfl_c_operand(ShflMode mode, int width) {
    const uint32_t seg = static_cast<uint32_t>(32 - width) << 8;
    return mode == ShflMode::Up ? seg : (seg | 31u);
}

enum class WarpOp : uint8_t {
    Sync,       // __syncwarp
    Ballot,     // result: bit i = pred of lane i (lanes in mask)
    Any,        // 1 when any lane's pred is non-zero
    All,        // 1 when every lane's pred is non-zero
    Uni,        // 1 when all lanes agree
    ReduceAdd,  // redux.sync over the 32-bit value
    ReduceMinU,
    ReduceMaxU,
    ReduceMinS,
    ReduceMaxS,
    ReduceAnd,
    ReduceOr,
    ReduceXor,
    MatchAny,  // mask of lanes with the same value
    MatchAll,  // mask when all lanes have the same value, else 0 (*pred set accordingly)
    Elect,     // 1 in the elected (lowest non-exited) lane of mask, else 0
};
// A rendezvous of the non-exited lanes of `mask` (which must hold the caller's lane), all with the
// same op and mask; a lane that never comes is a deadlock, found and reported as such.
uint64_t warp_collective(WarpOp op, uint64_t value, uint32_t mask, bool* pred = nullptr);
// Lanes of the running warp that have not exited.
uint32_t warp_active_mask();

// ---------------------------------------------------------------------------------------------
// mbarrier (8-byte objects in shared memory, addressed by shared address)
// ---------------------------------------------------------------------------------------------
// Counts: expected arrivals 1 to 2^20 - 1; tx-count -(2^20 - 1) to 2^20 - 1 (beyond: fault). A
// phase completes when the pending arrivals and the tx-count are both zero, checked after every
// arrive and every complete-tx; the count may go negative first without completing the phase.
void mbar_init(uint32_t addr, uint32_t count);
// fence.mbarrier_init.release.cluster (and fence.proxy.async): makes the running thread's earlier
// inits visible to other blocks and to the asynchronous copies. A TMA or remote store that
// completes on a barrier whose init was not fenced is a fault.
void mbar_fence_init();
// Arrive with `count` (remote barriers allowed); returns the phase before the arrival as the state
// token (0 for a remote barrier).
uint64_t mbar_arrive(uint32_t addr, uint32_t count = 1);
// expect-tx(tx) then arrive(1), in one step.
uint64_t mbar_arrive_expect_tx(uint32_t addr, uint32_t tx);
void mbar_expect_tx(uint32_t addr, uint32_t tx);
void mbar_complete_tx(uint32_t addr, uint32_t tx);
// The scope at which a wait that sees its phase complete acquires (.acquire.cta, the default of
// the instruction, or .acquire.cluster). At CTA scope the waiting thread is ordered after what
// the threads and copies of its own block released in the phase; at cluster scope also after what
// other blocks released: the bytes of their st.async (whose completion releases at cluster scope)
// and of copies they issued into this block. The shared-memory checker holds reads to it.
enum class MemScope : uint8_t { Cta, Cluster };
// test_wait.parity: true when the phase of parity `parity` has completed; never blocks (a false
// result lets other fibers run before the caller goes on).
bool mbar_test_wait_parity(uint32_t addr, uint32_t parity, MemScope scope = MemScope::Cta);
// try_wait.parity: suspends the caller until that phase completes, then true. (It may also return
// false on a time-out; the engine does so only when told to by exec_control.)
bool mbar_try_wait_parity(uint32_t addr, uint32_t parity, uint32_t suspend_hint_ns = 0,
                          MemScope scope = MemScope::Cta);
// The same with a state token from mbar_arrive.
bool mbar_test_wait(uint32_t addr, uint64_t state, MemScope scope = MemScope::Cta);
bool mbar_try_wait(uint32_t addr, uint64_t state, uint32_t suspend_hint_ns = 0,
                   MemScope scope = MemScope::Cta);
// Loop on try_wait.parity until true.
inline void mbar_wait_parity(uint32_t addr, uint32_t parity, MemScope scope = MemScope::Cta) {
    while (!mbar_try_wait_parity(addr, parity, 0, scope)) {
    }
}
// mbarrier.inval.
void mbar_inval(uint32_t addr);

// ---------------------------------------------------------------------------------------------
// TMA and asynchronous remote stores
// ---------------------------------------------------------------------------------------------
// cp.async.bulk.tensor.{1-5}d tile load: the box of the map at `desc` (a CUtensorMap written by
// the emulated encoder, 64-byte aligned) at element coordinates coords[0 .. n-1] into shared
// memory at `dst` (own block or a cluster address of the block that also holds `mbar`), completing
// the full box bytes on the mbarrier at shared address `mbar`. The cache hint is accepted and
// ignored. Faults: destination not aligned as the swizzle requires (128 bytes swizzled, 16 bytes
// otherwise), the box not inside its block's shared memory, the barrier in another block than the
// destination, an uninitialised or unfenced barrier, a map not written by the encoder.
void tma_load_tile(const void* desc, uint32_t mbar, uint32_t dst, const int32_t* coords,
                   uint32_t ncoords, uint64_t cache_hint = 0);
inline void tma_load_3d(const void* desc, uint64_t* mbar_ptr, uint64_t cache_hint, void* smem_ptr,
                        int32_t c0, int32_t c1, int32_t c2) {
    const int32_t coords[3] = {c0, c1, c2};
    tma_load_tile(desc, smem_addr(mbar_ptr), smem_addr(smem_ptr), coords, 3, cache_hint);
}

// st.async.shared::cluster.mbarrier::complete_tx::bytes: stores `bytes` (4, 8 or 16) bytes from
// `data` at shared address `dst` (normally a cluster address) and completes `bytes` on the
// mbarrier at `mbar`, which must lie in the same block as the destination (a window address
// names the running block). Needs a cluster of more than one block. The store completes even if
// the sender exits first.
void st_async(uint32_t dst, const void* data, uint32_t bytes, uint32_t mbar);
// st.async ... .v2.s64: the 16 bytes of halves[0], halves[1].
inline void st_async_b128(uint32_t dst, const int64_t* halves, uint32_t mbar) {
    st_async(dst, halves, 16, mbar);
}

// ---------------------------------------------------------------------------------------------
// Cluster barrier
// ---------------------------------------------------------------------------------------------
// barrier.cluster.arrive(.release/.relaxed) and barrier.cluster.wait(.acquire): the wait returns
// once every non-exited thread of the cluster has arrived in the current phase. Arriving twice in
// one phase, or waiting without having arrived, is a fault. A release arrival (the default form)
// orders the thread's earlier shared-memory accesses, and those its block's barriers ordered before
// it, before the accesses other blocks make after their wait; a relaxed one orders nothing across
// blocks (the shared-memory checker tells them apart).
void cluster_arrive(bool release = true);
void cluster_wait();
inline void cluster_arrive_release() {
    cluster_arrive(true);
}
inline void cluster_arrive_relaxed() {
    cluster_arrive(false);
}
inline void cluster_wait_acquire() {
    cluster_wait();
}

// Lets the other fibers run (used by polling loops; no semantic effect).
void yield();

}  // namespace emudev
