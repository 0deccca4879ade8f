#pragma once
// Shared-memory checking of the emulated device: races between the threads of a block, reads of
// asynchronously copied bytes before their mbarrier phase was waited for, copies into bytes that
// are still being read, and reads of bytes never written since the block started.
//
// Turned on with ExecutionControl::check (exec_control.h) or QUENNA_EMUDEV_CHECK for a whole run.
// The checker sees every load and store of kernel code only in the checked build flavour
// (CMake option QUENNA_EMUDEV_CHECK=ON, scripts/build.sh check): there, kernel code is compiled
// with the compiler's thread-sanitizer instrumentation, and the emulated device defines the
// instrumentation's entry points itself (no sanitizer runtime is linked). In other flavours the
// checker sees the synchronisation and the copies but no plain accesses, and finds nothing.
//
// Ordering between two accesses of different threads of a block comes from:
//   - a block barrier (any form) or the cluster barrier completed between them;
//   - an mbarrier phase the second thread waited for after the first thread's arrival on it
//     (arrivals and waits carry everything their thread knew, transitively);
//   - __syncwarp among the lanes that took part.
// Shared-memory atomics do not race with each other. Bytes written by a TMA copy or a remote
// store may be read (or written) by a thread only after it, or a thread it is ordered after,
// waited for the mbarrier phase that the copy's bytes complete. For bytes that another block
// issued (st.async from another block, a copy another block's thread issued into this block) that
// wait must acquire at cluster scope (emudev::MemScope::Cluster): a CTA-scope wait acquires only
// what the block's own threads and copies released, and a read after it is reported as well.
// Several unordered writes of the same value are counted (same_value_writes), not reported.
//
// A remote store from another block into bytes this block accessed earlier is ordered after those
// accesses only by a release arrival at the cluster barrier (of the accessing thread, or of any
// thread after a block barrier that followed the access) whose phase completed before the store,
// or by an arrival on another block's mbarrier made after them. After a relaxed arrival the
// block's earlier accesses are not ordered before other blocks' accesses after the wait.
//
// Not seen: accesses through memcpy/memset calls the compiler leaves as library calls, and
// plain accesses by one block to another block's shared memory (cluster addresses).

#include <cstdint>

namespace emudev {

struct CheckCounts {
    uint64_t races = 0;  // unordered access pairs (write-write, write-read, read-write)
    uint64_t uninitialised_reads = 0;  // reads of bytes never written since block start
    // Accesses of copied bytes before a wait that acquired their completing phase (at cluster scope
    // for another block's bytes).
    uint64_t early_reads = 0;
    uint64_t stage_reuse = 0;        // copies into bytes a thread may still read or write
    uint64_t same_value_writes = 0;  // unordered writes of the value the byte already held
    uint64_t accesses = 0;           // checked shared-memory accesses
};

// The findings since the last reset, summed over all launches (counted in both modes).
CheckCounts check_counts();
void reset_check_counts();

// True when this code was compiled with the checker's instrumentation (the checked flavour).
constexpr bool check_instrumented() {
#ifdef __SANITIZE_THREAD__
    return true;
#else
    return false;
#endif
}

}  // namespace emudev
