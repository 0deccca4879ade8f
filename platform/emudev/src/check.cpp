// The shared-memory checker (see check.h): shadow state for every byte of a checked block's
// dynamic shared memory, vector clocks for the block's threads and mbarriers, and the
// thread-sanitizer instrumentation's entry points, through which instrumented kernel code reports
// its loads, stores and atomics.
//
// Ordering. Every thread t has a clock clk[t] and a vector clock over the block's threads and its
// tracked mbarriers. An access by t is stamped with the epoch (gen, clk[t]), where gen counts the
// completed block barriers: an access of an earlier generation is ordered before every later
// access, so barriers cost O(threads * mbarriers), not O(threads^2). Within a generation, an
// access by a is ordered before thread b when b's clock entry for a has reached its epoch; entries
// flow through mbarrier arrivals (release) and waits for a completed phase (acquire), and through
// __syncwarp. The mbarrier entries count completed phases; they carry over barriers (joined over
// the block's threads) and decide whether a thread may touch the bytes of an asynchronous copy.
// Each tracked mbarrier has two entries: the phases the thread acquired at all, and the phases it
// acquired at cluster scope (its own wait with .acquire.cluster, or transitively from a thread
// that made one). A CTA-scope wait acquires only what the block's own threads and copies
// released; the bytes another block's copies or remote stores published need the second entry.
//
// Shadow per byte: the last write (thread, epoch, kind: plain, atomic, or asynchronous copy with
// its mbarrier, the phase count that completes it and the issuing block) and up to two reads not
// ordered with each other. Keeping two readers instead of all of them may miss a race, never
// invent one.

#include <emudev/check.h>

#include "engine_internal.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace emudev {

namespace {
std::atomic<uint64_t> g_races{0}, g_uninit{0}, g_early{0}, g_reuse{0}, g_same{0}, g_accesses{0};
std::atomic<uint32_t> g_printed{0};
constexpr uint32_t PRINT_LIMIT = 20;  // findings printed in count mode
}  // namespace

CheckCounts check_counts() {
    CheckCounts c;
    c.races = g_races.load();
    c.uninitialised_reads = g_uninit.load();
    c.early_reads = g_early.load();
    c.stage_reuse = g_reuse.load();
    c.same_value_writes = g_same.load();
    c.accesses = g_accesses.load();
    return c;
}
void reset_check_counts() {
    g_races = 0;
    g_uninit = 0;
    g_early = 0;
    g_reuse = 0;
    g_same = 0;
    g_accesses = 0;
    g_printed = 0;
}

namespace engine {

thread_local bool tl_check_running __attribute__((tls_model("initial-exec"))) = false;

namespace {

constexpr uint32_t MAX_SLOTS = 64;  // mbarriers tracked per block
// Vector-clock entries per thread beyond the threads': the phases acquired of each tracked
// mbarrier, then the phases acquired of each at cluster scope.
constexpr uint32_t SLOT_ENTRIES = 2 * MAX_SLOTS;
constexpr uint8_t W_NONE = 0, W_PLAIN = 1, W_ATOMIC = 2, W_ASYNC = 3;

enum Kind : int { K_READ, K_WRITE, K_ALOAD, K_ASTORE, K_ARMW };

struct Shadow {
    uint64_t w;         // write epoch, or for W_ASYNC: slot << 32 | phase count that completes it
    uint64_t r1, r2;    // read epochs
    uint16_t wt;        // writer thread + 1 (W_ASYNC: the issuing thread + 1 in its block)
    uint16_t r1t, r2t;  // reader threads + 1, 0 = none
    uint8_t wf;
    uint8_t wb;  // W_ASYNC: 0 when the block issued it, else the issuing block's rank + 1
};
static_assert(MAX_CLUSTER_BLOCKS < 255, "a block rank + 1 fits the shadow's issuing block");

struct Slot {
    uint32_t offset = 0;
    uint64_t completions = 0;
    std::vector<uint64_t> cur, done;  // arrivals of the current phase; knowledge of completed ones
};

}  // namespace

struct CheckBlock {
    Block* block = nullptr;
    Cluster* cluster = nullptr;
    CheckMode mode = CheckMode::Off;
    uint32_t n = 0;      // threads
    uint32_t width = 0;  // n + SLOT_ENTRIES
    uint32_t gen = 1;
    dim3 bdim{};
    Shadow* sh = nullptr;
    size_t smem = 0;
    uint64_t* vc = nullptr;
    std::vector<uint32_t> clk;
    std::vector<uint32_t> exit_gen;  // the generation in which a thread exited (~0: still there)
    // What orders the block's accesses before a remote store from another block: a release
    // arrival of one of its threads at the cluster barrier, once that barrier completed, and,
    // taken generously, any arrival of one of its threads on another block's mbarrier. Either
    // orders the thread's own earlier accesses and every access before the block barrier that
    // preceded the arrival. A relaxed cluster arrival orders nothing across blocks.
    uint32_t remote_gen = 0;
    std::vector<uint64_t> remote_epoch;
    // Release arrivals at the cluster barrier's current phase, applied when it completes.
    uint32_t cluster_release_gen = 0;
    std::vector<uint64_t> cluster_release_epoch;
    bool ordered_before_remote(uint32_t a, uint64_t e) const {
        const uint32_t g = static_cast<uint32_t>(e >> 32);
        return g < remote_gen || e <= remote_epoch[a];
    }
    std::vector<Slot> slots;
    CheckCounts counts;

    uint64_t* vc_of(uint32_t t) { return vc + static_cast<size_t>(t) * width; }
    // The vector-clock entries of tracked mbarrier k: phases acquired, and acquired at cluster
    // scope.
    uint32_t slot_entry(uint32_t k) const { return n + k; }
    uint32_t cluster_entry(uint32_t k) const { return n + MAX_SLOTS + k; }
    uint64_t epoch(uint32_t t) const { return static_cast<uint64_t>(gen) << 32 | clk[t]; }
    // Is the access of thread a at epoch e ordered before thread b's next access? A barrier
    // orders it only if a was still there to pass it.
    bool ordered(uint32_t a, uint64_t e, uint32_t b) {
        const uint32_t g = static_cast<uint32_t>(e >> 32);
        return a == b || (g < gen && g < exit_gen[a]) || vc_of(b)[a] >= e;
    }
    int slot_index(uint32_t offset) {
        for (size_t i = 0; i < slots.size(); ++i) {
            if (slots[i].offset == offset) return static_cast<int>(i);
        }
        if (slots.size() >= MAX_SLOTS) return -1;
        slots.emplace_back();
        Slot& s = slots.back();
        s.offset = offset;
        s.cur.assign(width, 0);
        s.done.assign(width, 0);
        return static_cast<int>(slots.size() - 1);
    }
    std::string thread_name(uint32_t t) const {
        char buf[64];
        std::snprintf(buf, sizeof buf, "thread (%u, %u, %u)", t % bdim.x, (t / bdim.x) % bdim.y,
                      t / bdim.x / bdim.y);
        return buf;
    }
};

namespace {

// The running checked thread (null when the worker runs no checked fiber).
thread_local CheckBlock* tl_cb __attribute__((tls_model("initial-exec"))) = nullptr;
thread_local uint32_t tl_tid __attribute__((tls_model("initial-exec"))) = 0;

// A write that conflicted only with another thread's unordered write: a fault unless it stored
// the value the bytes already held, which is known once the store has run (at the thread's next
// checked event).
struct Pending {
    CheckBlock* cb = nullptr;
    uint32_t offset = 0, size = 0;
    uint32_t tid = 0, other = 0;
    uint8_t old[16] = {};
};
thread_local Pending tl_pending;

const char* kind_name(int k) {
    switch (k) {
        case K_READ:
            return "read";
        case K_WRITE:
            return "write";
        case K_ALOAD:
            return "atomic load";
        case K_ASTORE:
            return "atomic store";
        default:
            return "atomic read-modify-write";
    }
}

void add_counts(const CheckCounts& c) {
    g_races += c.races;
    g_uninit += c.uninitialised_reads;
    g_early += c.early_reads;
    g_reuse += c.stage_reuse;
    g_same += c.same_value_writes;
    g_accesses += c.accesses;
}

// A finding: counted; in fault mode the grid ends (unwinding at once when `may_throw`).
void report(CheckBlock& cb, uint64_t CheckCounts::*counter, const std::string& what,
            bool may_throw) {
    ++(cb.counts.*counter);
    const char* kname =
        cb.cluster->grid->req->kernel_name != nullptr ? cb.cluster->grid->req->kernel_name : "?";
    const uint3 bi = cb.block->idx;
    char block[96];
    std::snprintf(block, sizeof block, ", block (%u, %u, %u): shared-memory check: ", bi.x, bi.y,
                  bi.z);
    const std::string head = std::string("kernel ") + kname + block;
    if (cb.mode == CheckMode::Count) {
        if (g_printed.fetch_add(1) < PRINT_LIMIT) {
            std::fprintf(stderr, "emulated device (counted) %s%s\n", head.c_str(), what.c_str());
        }
        return;
    }
    record_check_fault(*cb.cluster, "emulated device fault in " + head + what);
    if (may_throw) throw GridAbort{};
}

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

void flush_pending(bool may_throw) {
    Pending& p = tl_pending;
    if (p.cb == nullptr) return;
    CheckBlock& cb = *p.cb;
    p.cb = nullptr;
    if (std::memcmp(cb.block->smem + p.offset, p.old, p.size) == 0) {
        ++cb.counts.same_value_writes;
        return;
    }
    report(cb, &CheckCounts::races,
           fmt("write-write race: write of %u bytes at byte offset 0x%x by %s and an earlier "
               "write of a different value by %s, with no barrier, mbarrier wait or __syncwarp "
               "ordering them",
               p.size, p.offset, cb.thread_name(p.tid).c_str(), cb.thread_name(p.other).c_str()),
           may_throw);
}

// One checked access of `size` bytes at byte offset `off` by the running thread.
void on_access(uintptr_t off, uint32_t size, int kind, const void* pc) {
    CheckBlock& cb = *tl_cb;
    if (tl_pending.cb != nullptr) flush_pending(true);
    if (off + size > cb.smem) size = static_cast<uint32_t>(cb.smem - off);
    ++cb.counts.accesses;
    const uint32_t t = tl_tid;
    const uint64_t ep = cb.epoch(t);
    const uint64_t* vct = cb.vc_of(t);
    const bool is_write = kind == K_WRITE || kind == K_ASTORE || kind == K_ARMW;
    const bool is_atomic = kind >= K_ALOAD;
    const bool reads = kind != K_WRITE && kind != K_ASTORE;
    bool reported = false;
    bool same_value_candidate = false;
    uint32_t other = 0;
    auto finding = [&](uint64_t CheckCounts::*counter, const std::string& what) {
        if (reported) return;
        reported = true;
        report(cb, counter, what + fmt(" (code address %p)", pc), true);
    };
    for (uint32_t i = 0; i < size && !reported; ++i) {
        const uint32_t o = static_cast<uint32_t>(off) + i;
        Shadow& s = cb.sh[o];
        switch (s.wf) {
            case W_NONE:
                if (reads) {
                    finding(&CheckCounts::uninitialised_reads,
                            fmt("%s of %u bytes at byte offset 0x%zx by %s reads byte offset 0x%x, "
                                "never written since the block started",
                                kind_name(kind), size, static_cast<size_t>(off),
                                cb.thread_name(t).c_str(), o));
                }
                break;
            case W_ASYNC:
                if (s.w != 0) {
                    const uint32_t slot = static_cast<uint32_t>(s.w >> 32);
                    const uint32_t need = static_cast<uint32_t>(s.w);
                    if (vct[cb.slot_entry(slot)] < need) {
                        finding(&CheckCounts::early_reads,
                                fmt("%s of %u bytes at byte offset 0x%zx by %s touches byte offset "
                                    "0x%x of an asynchronous copy before the thread waited for "
                                    "the phase of the mbarrier at 0x%08x that completes it",
                                    kind_name(kind), size, static_cast<size_t>(off),
                                    cb.thread_name(t).c_str(), o,
                                    SMEM_WINDOW_BASE + cb.slots[slot].offset));
                    } else if (s.wb != 0 && vct[cb.cluster_entry(slot)] < need) {
                        finding(&CheckCounts::early_reads,
                                fmt("%s of %u bytes at byte offset 0x%zx by %s touches byte offset "
                                    "0x%x, stored asynchronously by %s of block rank %u, after a "
                                    "wait at CTA scope only for the phase of the mbarrier at "
                                    "0x%08x (byte offset 0x%x) that completes it: a CTA-scope "
                                    "wait does not acquire what another block released (the "
                                    "wait needs .acquire.cluster)",
                                    kind_name(kind), size, static_cast<size_t>(off),
                                    cb.thread_name(t).c_str(), o, cb.thread_name(s.wt - 1u).c_str(),
                                    s.wb - 1u, SMEM_WINDOW_BASE + cb.slots[slot].offset,
                                    cb.slots[slot].offset));
                    }
                }
                break;
            default: {
                const uint32_t a = s.wt - 1u;
                if (a == t || cb.ordered(a, s.w, t)) break;
                if (is_atomic && s.wf == W_ATOMIC) break;
                if (kind == K_WRITE && s.wf == W_PLAIN) {
                    same_value_candidate = true;
                    other = a;
                    break;
                }
                finding(
                    &CheckCounts::races,
                    fmt("race: %s of %u bytes at byte offset 0x%zx by %s and an earlier %s of "
                        "byte offset 0x%x by %s, with no barrier, mbarrier wait or __syncwarp "
                        "ordering them",
                        kind_name(kind), size, static_cast<size_t>(off), cb.thread_name(t).c_str(),
                        s.wf == W_ATOMIC ? "atomic write" : "write", o, cb.thread_name(a).c_str()));
                break;
            }
        }
        if (reported) break;
        if (is_write) {
            const uint16_t rts[2] = {s.r1t, s.r2t};
            const uint64_t res[2] = {s.r1, s.r2};
            for (int k = 0; k < 2; ++k) {
                if (rts[k] == 0) continue;
                const uint32_t r = rts[k] - 1u;
                if (!cb.ordered(r, res[k], t)) {
                    finding(&CheckCounts::races,
                            fmt("race: %s of %u bytes at byte offset 0x%zx by %s and an earlier "
                                "read of byte offset 0x%x by %s, with no barrier, mbarrier wait or "
                                "__syncwarp ordering them",
                                kind_name(kind), size, static_cast<size_t>(off),
                                cb.thread_name(t).c_str(), o, cb.thread_name(r).c_str()));
                    break;
                }
            }
            if (reported) break;
            s.w = ep;
            s.wt = static_cast<uint16_t>(t + 1);
            s.wf = is_atomic ? W_ATOMIC : W_PLAIN;
            s.wb = 0;
            s.r1t = s.r2t = 0;
        } else if (kind == K_READ) {
            if (s.r1t == 0 || s.r1t == t + 1 || cb.ordered(s.r1t - 1u, s.r1, t)) {
                s.r1 = ep;
                s.r1t = static_cast<uint16_t>(t + 1);
            } else {
                s.r2 = ep;
                s.r2t = static_cast<uint16_t>(t + 1);
            }
        }
    }
    if (!reported && same_value_candidate) {
        Pending& p = tl_pending;
        p.cb = &cb;
        p.offset = static_cast<uint32_t>(off);
        p.size = size <= 16 ? size : 16;
        p.tid = t;
        p.other = other;
        std::memcpy(p.old, cb.block->smem + off, p.size);
    }
}

void join(uint64_t* dst, const uint64_t* src, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) dst[i] = dst[i] > src[i] ? dst[i] : src[i];
}

}  // namespace

// The range the instrumentation's entry points compare against: the running checked block's
// shared memory (empty otherwise).
thread_local uintptr_t tl_check_lo __attribute__((tls_model("initial-exec"))) = 0;
thread_local uintptr_t tl_check_len __attribute__((tls_model("initial-exec"))) = 0;
void check_access_entry(uintptr_t off, uint32_t size, int kind, const void* pc);

void check_block_start(Block& b, uint32_t threads) {
    const CheckMode mode = b.cluster->grid->control.check;
    b.check = nullptr;
    if (mode == CheckMode::Off) return;
    CheckBlock* cb = new CheckBlock;
    cb->block = &b;
    cb->cluster = b.cluster;
    cb->mode = mode;
    cb->n = threads;
    cb->width = threads + SLOT_ENTRIES;
    cb->bdim = b.cluster->grid->req->block;
    cb->smem = b.smem_size;
    cb->sh = static_cast<Shadow*>(std::calloc(b.smem_size + 1, sizeof(Shadow)));
    cb->vc = static_cast<uint64_t*>(std::calloc(static_cast<size_t>(threads) * cb->width, 8));
    if (cb->sh == nullptr || cb->vc == nullptr) {
        std::free(cb->sh);
        std::free(cb->vc);
        delete cb;
        throw std::bad_alloc();
    }
    cb->clk.assign(threads, 1);
    cb->exit_gen.assign(threads, ~0u);
    cb->remote_epoch.assign(threads, 0);
    cb->cluster_release_epoch.assign(threads, 0);
    b.check = cb;
}

void check_block_end(Block& b) {
    CheckBlock* cb = b.check;
    if (tl_pending.cb == cb) flush_pending(false);
    add_counts(cb->counts);
    std::free(cb->sh);
    std::free(cb->vc);
    delete cb;
    b.check = nullptr;
}

void check_switch(Fiber* f) {
    if (tl_pending.cb != nullptr) flush_pending(false);
    if (f != nullptr && f->block->check != nullptr) {
        tl_cb = f->block->check;
        tl_tid = f->info.linear_tid;
        tl_check_lo = reinterpret_cast<uintptr_t>(f->block->smem);
        tl_check_len = f->block->smem_size;
        tl_check_running = true;
    } else {
        tl_cb = nullptr;
        tl_check_lo = 0;
        tl_check_len = 0;
        tl_check_running = false;
    }
}

void check_exit(Fiber* f) {
    CheckBlock& cb = *f->block->check;
    cb.exit_gen[f->info.linear_tid] = cb.gen;
}

void check_remote_arrive(Fiber* f) {
    CheckBlock& cb = *f->block->check;
    const uint32_t t = f->info.linear_tid;
    cb.remote_epoch[t] = cb.epoch(t);
    cb.remote_gen = std::max(cb.remote_gen, cb.gen);
    ++cb.clk[t];
}

void check_cluster_arrive(Fiber* f, bool release) {
    CheckBlock& cb = *f->block->check;
    const uint32_t t = f->info.linear_tid;
    if (release) {
        cb.cluster_release_epoch[t] = cb.epoch(t);
        cb.cluster_release_gen = std::max(cb.cluster_release_gen, cb.gen);
    }
    ++cb.clk[t];
}

void check_barrier(Block& b, bool cluster) {
    CheckBlock& cb = *b.check;
    if (tl_pending.cb == &cb) flush_pending(false);
    if (cluster) {
        for (uint32_t t = 0; t < cb.n; ++t) {
            cb.remote_epoch[t] = std::max(cb.remote_epoch[t], cb.cluster_release_epoch[t]);
        }
        std::fill(cb.cluster_release_epoch.begin(), cb.cluster_release_epoch.end(), 0);
        cb.remote_gen = std::max(cb.remote_gen, cb.cluster_release_gen);
        cb.cluster_release_gen = 0;
    }
    ++cb.gen;
    const uint32_t ns = static_cast<uint32_t>(cb.slots.size());
    for (uint32_t k = 0; k < ns; ++k) {
        for (const uint32_t e : {cb.slot_entry(k), cb.cluster_entry(k)}) {
            uint64_t m = 0;
            for (uint32_t t = 0; t < cb.n; ++t) m = std::max(m, cb.vc_of(t)[e]);
            for (uint32_t t = 0; t < cb.n; ++t) cb.vc_of(t)[e] = m;
        }
    }
}

void check_warp_sync(Warp& w, uint32_t participants) {
    CheckBlock& cb = *w.lanes[__builtin_ctz(participants)]->block->check;
    std::vector<uint64_t> j(cb.width, 0);
    for (uint32_t lane = 0; lane < 32; ++lane) {
        if (!(participants & (1u << lane))) continue;
        const uint32_t t = w.index * 32 + lane;
        join(j.data(), cb.vc_of(t), cb.width);
        j[t] = std::max(j[t], cb.epoch(t));
    }
    for (uint32_t lane = 0; lane < 32; ++lane) {
        if (!(participants & (1u << lane))) continue;
        const uint32_t t = w.index * 32 + lane;
        std::memcpy(cb.vc_of(t), j.data(), cb.width * 8);
        ++cb.clk[t];
    }
}

void check_mbar_arrive(Fiber* f, MBarrier& m) {
    CheckBlock& cb = *m.block->check;
    const int k = cb.slot_index(m.offset);
    const uint32_t t = f->info.linear_tid;
    if (k >= 0) {
        Slot& s = cb.slots[static_cast<size_t>(k)];
        join(s.cur.data(), cb.vc_of(t), cb.width);
        s.cur[t] = std::max(s.cur[t], cb.epoch(t));
    }
    ++cb.clk[t];
}

void check_mbar_phase(MBarrier& m) {
    CheckBlock& cb = *m.block->check;
    const int k = cb.slot_index(m.offset);
    if (k < 0) return;
    Slot& s = cb.slots[static_cast<size_t>(k)];
    ++s.completions;
    join(s.done.data(), s.cur.data(), cb.width);
    std::fill(s.cur.begin(), s.cur.end(), 0);
    s.done[cb.slot_entry(static_cast<uint32_t>(k))] = s.completions;
}

void check_mbar_acquire(Fiber* f, MBarrier& m, MemScope scope) {
    CheckBlock& cb = *m.block->check;
    const int k = cb.slot_index(m.offset);
    if (k < 0) return;
    const Slot& s = cb.slots[static_cast<size_t>(k)];
    uint64_t* const v = cb.vc_of(f->info.linear_tid);
    join(v, s.done.data(), cb.width);
    // At cluster scope the wait also acquires what other blocks released in the completed phases.
    if (scope == MemScope::Cluster) {
        uint64_t& c = v[cb.cluster_entry(static_cast<uint32_t>(k))];
        c = std::max(c, s.completions);
    }
}

void check_async_write(Fiber* issuer, Block& dst, uint32_t offset, uint32_t bytes, MBarrier& m,
                       const char* op) {
    CheckBlock& cb = *dst.check;
    if (tl_pending.cb != nullptr) flush_pending(true);
    const int k = cb.slot_index(m.offset);
    const bool local = issuer->block == &dst;
    const uint32_t it = issuer->info.linear_tid;
    const uint64_t w =
        k < 0
            ? 0
            : (static_cast<uint64_t>(k) << 32 | (cb.slots[static_cast<size_t>(k)].completions + 1));
    if (offset + static_cast<uint64_t>(bytes) > cb.smem)
        bytes = static_cast<uint32_t>(cb.smem - offset);
    bool reported = false;
    for (uint32_t i = 0; i < bytes; ++i) {
        Shadow& s = cb.sh[offset + i];
        if (!reported) {
            // Ordered before the copy: for the block's own issuer, by its clocks; for a remote
            // store, by the cluster barrier or a remote arrival since the access.
            auto before = [&](uint32_t a, uint64_t e) {
                return local ? cb.ordered(a, e, it) : cb.ordered_before_remote(a, e);
            };
            uint32_t who = 0;
            const char* what = nullptr;
            for (int r = 0; r < 2 && what == nullptr; ++r) {
                const uint16_t rt = r == 0 ? s.r1t : s.r2t;
                const uint64_t re = r == 0 ? s.r1 : s.r2;
                if (rt != 0 && !before(rt - 1u, re)) {
                    who = rt - 1u;
                    what = "read";
                }
            }
            if (what == nullptr && (s.wf == W_PLAIN || s.wf == W_ATOMIC) &&
                !before(s.wt - 1u, s.w)) {
                who = s.wt - 1u;
                what = "write";
            }
            if (local && what == nullptr && s.wf == W_ASYNC && s.w != 0 &&
                cb.vc_of(it)[cb.slot_entry(static_cast<uint32_t>(s.w >> 32))] <
                    static_cast<uint32_t>(s.w)) {
                who = it;
                what = "earlier copy (not yet waited for by the issuer)";
            }
            if (what != nullptr) {
                reported = true;
                const std::string issuer_name =
                    local ? cb.thread_name(it)
                          : cb.thread_name(it) + fmt(" of block rank %u", issuer->block->rank);
                report(cb, &CheckCounts::stage_reuse,
                       fmt("%s issued by %s into %u bytes at byte offset 0x%x overwrites byte "
                           "offset 0x%x while a %s of it by %s is not ordered before the copy "
                           "(the stage is still in use)",
                           op, issuer_name.c_str(), bytes, offset, offset + i, what,
                           cb.thread_name(who).c_str()),
                       true);
            }
        }
        s.wf = W_ASYNC;
        s.w = w;
        s.wt = static_cast<uint16_t>(it + 1);
        s.wb = static_cast<uint8_t>(local ? 0 : issuer->block->rank + 1);
        s.r1t = s.r2t = 0;
    }
}

}  // namespace engine
}  // namespace emudev

// ---------------------------------------------------------------------------------------------
// The thread-sanitizer instrumentation's entry points (GCC 12, -fsanitize=thread with
// --param=tsan-instrument-func-entry-exit=0). Only accesses inside the running checked block's
// shared memory go to the checker; atomics are performed here (sequentially consistent).
// ---------------------------------------------------------------------------------------------
namespace {
using emudev::engine::tl_check_len;
using emudev::engine::tl_check_lo;

#define QCHK(p, n, kind)                                                                  \
    do {                                                                                  \
        const uintptr_t d_ = reinterpret_cast<uintptr_t>(p) - tl_check_lo;                \
        if (__builtin_expect(d_ < tl_check_len, 0)) {                                     \
            emudev::engine::check_access_entry(d_, n, kind, __builtin_return_address(0)); \
        }                                                                                 \
    } while (0)

void range_access(const void* p, unsigned long size, int kind, const void* pc) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    if (size == 0 || tl_check_len == 0) return;
    const uintptr_t lo = std::max(a, tl_check_lo);
    const uintptr_t hi = std::min(a + size, tl_check_lo + tl_check_len);
    for (uintptr_t x = lo; x < hi; x += 16) {
        emudev::engine::check_access_entry(
            x - tl_check_lo, static_cast<uint32_t>(std::min<uintptr_t>(16, hi - x)), kind, pc);
    }
}
}  // namespace

namespace emudev::engine {
void check_access_entry(uintptr_t off, uint32_t size, int kind, const void* pc) {
    on_access(off, size, kind, pc);
}
}  // namespace emudev::engine

extern "C" {
using a8 = unsigned char;
using a16 = unsigned short;
using a32 = unsigned int;
using a64 = unsigned long long;

void __tsan_init() {}
void __tsan_func_entry(void*) {}
void __tsan_func_exit() {}
void __tsan_vptr_update(void**, void*) {}
void __tsan_vptr_read(void**) {}

#define QTSAN_RW(n)                           \
    void __tsan_read##n(void* p) {            \
        QCHK(p, n, emudev::engine::K_READ);   \
    }                                         \
    void __tsan_write##n(void* p) {           \
        QCHK(p, n, emudev::engine::K_WRITE);  \
    }                                         \
    void __tsan_unaligned_read##n(void* p) {  \
        QCHK(p, n, emudev::engine::K_READ);   \
    }                                         \
    void __tsan_unaligned_write##n(void* p) { \
        QCHK(p, n, emudev::engine::K_WRITE);  \
    }                                         \
    void __tsan_volatile_read##n(void* p) {   \
        QCHK(p, n, emudev::engine::K_READ);   \
    }                                         \
    void __tsan_volatile_write##n(void* p) {  \
        QCHK(p, n, emudev::engine::K_WRITE);  \
    }
QTSAN_RW(1)
QTSAN_RW(2)
QTSAN_RW(4)
QTSAN_RW(8)
QTSAN_RW(16)
#undef QTSAN_RW

void __tsan_read_range(void* p, unsigned long size) {
    range_access(p, size, emudev::engine::K_READ, __builtin_return_address(0));
}
void __tsan_write_range(void* p, unsigned long size) {
    range_access(p, size, emudev::engine::K_WRITE, __builtin_return_address(0));
}

#define QTSAN_ATOMIC(bits, T)                                                                   \
    T __tsan_atomic##bits##_load(const volatile T* a, int) {                                    \
        QCHK(a, sizeof(T), emudev::engine::K_ALOAD);                                            \
        return __atomic_load_n(a, __ATOMIC_SEQ_CST);                                            \
    }                                                                                           \
    void __tsan_atomic##bits##_store(volatile T* a, T v, int) {                                 \
        QCHK(a, sizeof(T), emudev::engine::K_ASTORE);                                           \
        __atomic_store_n(a, v, __ATOMIC_SEQ_CST);                                               \
    }                                                                                           \
    T __tsan_atomic##bits##_exchange(volatile T* a, T v, int) {                                 \
        QCHK(a, sizeof(T), emudev::engine::K_ARMW);                                             \
        return __atomic_exchange_n(a, v, __ATOMIC_SEQ_CST);                                     \
    }                                                                                           \
    T __tsan_atomic##bits##_fetch_add(volatile T* a, T v, int) {                                \
        QCHK(a, sizeof(T), emudev::engine::K_ARMW);                                             \
        return __atomic_fetch_add(a, v, __ATOMIC_SEQ_CST);                                      \
    }                                                                                           \
    T __tsan_atomic##bits##_fetch_sub(volatile T* a, T v, int) {                                \
        QCHK(a, sizeof(T), emudev::engine::K_ARMW);                                             \
        return __atomic_fetch_sub(a, v, __ATOMIC_SEQ_CST);                                      \
    }                                                                                           \
    T __tsan_atomic##bits##_fetch_and(volatile T* a, T v, int) {                                \
        QCHK(a, sizeof(T), emudev::engine::K_ARMW);                                             \
        return __atomic_fetch_and(a, v, __ATOMIC_SEQ_CST);                                      \
    }                                                                                           \
    T __tsan_atomic##bits##_fetch_or(volatile T* a, T v, int) {                                 \
        QCHK(a, sizeof(T), emudev::engine::K_ARMW);                                             \
        return __atomic_fetch_or(a, v, __ATOMIC_SEQ_CST);                                       \
    }                                                                                           \
    T __tsan_atomic##bits##_fetch_xor(volatile T* a, T v, int) {                                \
        QCHK(a, sizeof(T), emudev::engine::K_ARMW);                                             \
        return __atomic_fetch_xor(a, v, __ATOMIC_SEQ_CST);                                      \
    }                                                                                           \
    T __tsan_atomic##bits##_fetch_nand(volatile T* a, T v, int) {                               \
        QCHK(a, sizeof(T), emudev::engine::K_ARMW);                                             \
        return __atomic_fetch_nand(a, v, __ATOMIC_SEQ_CST);                                     \
    }                                                                                           \
    int __tsan_atomic##bits##_compare_exchange_strong(volatile T* a, T* c, T v, int, int) {     \
        QCHK(a, sizeof(T), emudev::engine::K_ARMW);                                             \
        return __atomic_compare_exchange_n(a, c, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST); \
    }                                                                                           \
    int __tsan_atomic##bits##_compare_exchange_weak(volatile T* a, T* c, T v, int, int) {       \
        QCHK(a, sizeof(T), emudev::engine::K_ARMW);                                             \
        return __atomic_compare_exchange_n(a, c, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST); \
    }                                                                                           \
    T __tsan_atomic##bits##_compare_exchange_val(volatile T* a, T c, T v, int, int) {           \
        QCHK(a, sizeof(T), emudev::engine::K_ARMW);                                             \
        __atomic_compare_exchange_n(a, &c, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);       \
        return c;                                                                               \
    }
QTSAN_ATOMIC(8, a8)
QTSAN_ATOMIC(16, a16)
QTSAN_ATOMIC(32, a32)
QTSAN_ATOMIC(64, a64)
#undef QTSAN_ATOMIC

void __tsan_atomic_thread_fence(int) {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}
void __tsan_atomic_signal_fence(int) {
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
}
}  // extern "C"
