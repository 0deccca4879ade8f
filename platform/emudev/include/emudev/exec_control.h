#pragma once
// Host-side controls of the emulated device's execution engine: how fibers are ordered, how shared
// memory starts, when asynchronous copies land, how many host threads run blocks; and what the
// engine observed (the last launch's statistics, the last device fault).
//
// The settings apply to launches that start after the call. Python: the `quenna_emu` module's
// set_execution(...), execution(), reset_execution(), last_launch_stats(), last_device_fault(),
// clear_device_fault().

#include <cstdint>
#include <string>

#include <emudev/detail/launch.h>

namespace emudev {

// The order in which the threads released by a synchronisation point (a block barrier, a warp
// collective, an mbarrier phase, the cluster barrier) run until they next block.
enum class FiberOrder : int {
    InOrder = 0,   // ascending thread index
    Reversed = 1,  // descending thread index
    Random = 2,    // a seeded pseudo-random permutation at every release
};

// The contents of a block's dynamic shared memory when it starts.
enum class SmemFill : int {
    Zero = 0,
    Pattern = 1,  // every byte 0xCD (the default: uninitialised reads show up as garbage)
    Random = 2,   // seeded pseudo-random bytes, different in every block
};

// Shared-memory checking (see check.h): off, on with every finding a device fault, or on with
// findings only counted. Seeing every access needs kernel code built in the checked flavour.
enum class CheckMode : int {
    Off = 0,
    Fault = 1,
    Count = 2,
};
// The default of ExecutionControl::check: QUENNA_EMUDEV_CHECK=1 (or "fault") turns checking on
// for a whole run, QUENNA_EMUDEV_CHECK=count counts findings without ending the launch.
CheckMode default_check_mode();

struct ExecutionControl {
    FiberOrder order = FiberOrder::InOrder;
    uint64_t seed = 0;  // for Random order, Random fill and late landing order
    SmemFill smem_fill = SmemFill::Pattern;
    // TMA loads and asynchronous remote stores land as late as the semantics allow: only when no
    // thread of the cluster can run (one copy at a time, in issue order, or in reverse or random
    // order with the order policy). Otherwise each lands when it is issued.
    bool late_copies = false;
    // mbarrier try_wait returns false once on an incomplete phase before it suspends (the hardware
    // may time out), so that callers' retry loops are exercised.
    bool try_wait_timeouts = false;
    uint32_t workers = 0;    // host threads that run blocks; 0 = one per host core
    uint32_t stack_kib = 0;  // stack per fiber; 0 = the default (256 KiB, 1 MiB with sanitizers)
    // Kept by reset_execution_control(), so that the environment's switch holds for a whole run.
    CheckMode check = default_check_mode();
};

// The defaults may be changed for a whole run through the environment: QUENNA_EMUDEV_ORDER
// (in_order, reversed, random), QUENNA_EMUDEV_SEED, QUENNA_EMUDEV_SMEM_FILL (zero, pattern,
// random), QUENNA_EMUDEV_LATE_COPIES (0, 1), QUENNA_EMUDEV_TRY_WAIT_TIMEOUTS (0, 1),
// QUENNA_EMUDEV_WORKERS, QUENNA_EMUDEV_CHECK (0, 1, count).
ExecutionControl execution_control();
void set_execution_control(const ExecutionControl& control);
void reset_execution_control();  // back to the defaults

// Statistics of the latest grid the engine ran.
detail::LaunchStats last_launch_stats();
// Number of grids the engine has run in this process.
uint64_t grids_executed();

// The message of the latest device fault (trap or strict error) and its error code; empty and
// cudaSuccess when none occurred since the last clear.
std::string last_device_fault();
cudaError_t last_device_fault_code();
void clear_device_fault();

}  // namespace emudev
