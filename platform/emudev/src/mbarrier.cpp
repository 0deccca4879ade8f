// mbarriers: init and fence, arrivals and transaction counts, phase completion, waits.

#include "scheduler.h"

#include <cstring>

namespace emudev {
namespace engine {

MBarrier* find_mbar(Block& b, uint32_t offset) {
    for (MBarrier& m : b.mbars) {
        if (m.offset == offset && m.valid) return &m;
    }
    return nullptr;
}

namespace {
// test_wait polls without any progress in the cluster before the poller is taken as deadlocked.
constexpr uint32_t POLL_LIMIT = 1u << 22;
constexpr uint64_t MBAR_SIGNATURE = 0x4D42415252494552ull;  // "MBARRIER"

uint64_t signature_of(uint32_t offset) {
    return MBAR_SIGNATURE ^ offset;
}

MBarrier& lookup_mbar(Fiber* f, uint32_t addr, const char* op, bool cta_only, Block** owner) {
    const Decoded d = decode_addr(f, addr, 8, 8, op, cta_only);
    MBarrier* m = find_mbar(*d.block, d.offset);
    if (m == nullptr) {
        fault(op, "no initialised mbarrier at shared address 0x%08x", addr);
    }
    uint64_t sig;
    std::memcpy(&sig, d.block->smem + d.offset, 8);
    if (sig != signature_of(d.offset)) {
        fault(op,
              "the mbarrier at shared address 0x%08x was overwritten by an ordinary store after "
              "its init",
              addr);
    }
    if (d.block->finished) {
        fault(op, "the mbarrier at 0x%08x belongs to block rank %u, which has exited", addr,
              d.block->rank);
    }
    if (owner != nullptr) *owner = d.block;
    return *m;
}

void wake_mbar(Cluster& c, MBarrier& m) {
    if (!m.waiters.empty()) {
        release(c, m.waiters.data(), m.waiters.size());
        m.waiters.clear();
    } else {
        progress(c);
    }
}

}  // namespace

void mbar_try_complete(Cluster& c, MBarrier& m) {
    if (m.pending == 0 && m.tx == 0) {
        ++m.phase;
        m.pending = m.expected;
        if (m.block != nullptr && m.block->check != nullptr) check_mbar_phase(m);
        wake_mbar(c, m);
    } else {
        progress(c);
    }
}

void mbar_add_tx(MBarrier& m, int64_t delta, const char* op, uint32_t addr) {
    const int64_t next = static_cast<int64_t>(m.tx) + delta;
    if (next > TX_LIMIT || next < -TX_LIMIT) {
        fault(op,
              "the transaction count of the mbarrier at 0x%08x leaves its range: %d %+lld gives "
              "%lld (limits +-%d)",
              addr, m.tx, static_cast<long long>(delta), static_cast<long long>(next), TX_LIMIT);
    }
    m.tx = static_cast<int32_t>(next);
}

// Completes `bytes` on the barrier at `offset` of block `b` for an asynchronous copy.
}  // namespace engine

using engine::current_fiber;
using engine::Fiber;

// --- mbarriers --------------------------------------------------------------------------------
void mbar_init(uint32_t addr, uint32_t count) {
    Fiber* f = current_fiber("mbarrier.init");
    const engine::Decoded d = engine::decode_addr(f, addr, 8, 8, "mbarrier.init", true);
    if (count == 0 || count > static_cast<uint32_t>(engine::TX_LIMIT)) {
        fault("mbarrier.init", "arrival count %u outside 1 to %d", count, engine::TX_LIMIT);
    }
    engine::MBarrier* m = engine::find_mbar(*d.block, d.offset);
    if (m != nullptr) {
        uint64_t sig;
        std::memcpy(&sig, d.block->smem + d.offset, 8);
        if (sig == engine::signature_of(d.offset)) {
            fault("mbarrier.init",
                  "the mbarrier at 0x%08x is initialised already (mbarrier.inval it first)", addr);
        }
    } else {
        d.block->mbars.emplace_back();
        m = &d.block->mbars.back();
    }
    m->offset = d.offset;
    m->expected = m->pending = count;
    m->tx = 0;
    m->phase = 0;
    m->fenced = false;
    m->valid = true;
    m->init_thread = f->info.linear_tid;
    m->block = d.block;
    m->waiters.clear();
    const uint64_t sig = engine::signature_of(d.offset);
    std::memcpy(d.block->smem + d.offset, &sig, 8);
    f->unfenced_inits.push_back(d.offset);
}

void mbar_fence_init() {
    Fiber* f = current_fiber("fence.mbarrier_init");
    for (uint32_t off : f->unfenced_inits) {
        engine::MBarrier* m = engine::find_mbar(*f->block, off);
        if (m != nullptr) m->fenced = true;
    }
    f->unfenced_inits.clear();
}

namespace {
void mbar_check_local(Fiber* f, engine::Block* owner, const char* op, uint32_t addr) {
    if (owner != f->block) {
        fault(op, "the mbarrier at 0x%08x lies in block rank %u; waits need the caller's own block",
              addr, owner->rank);
    }
}
uint64_t mbar_arrive_impl(uint32_t addr, uint32_t count, int64_t tx, const char* op) {
    Fiber* f = current_fiber(op);
    engine::Block* owner = nullptr;
    engine::MBarrier& m = engine::lookup_mbar(f, addr, op, false, &owner);
    const uint64_t state = owner == f->block ? m.phase : 0;
    if (tx != 0) engine::mbar_add_tx(m, tx, op, addr);
    if (count > m.pending) {
        fault(op,
              "%u arrivals on the mbarrier at 0x%08x, which has %u pending arrivals in its "
              "current phase",
              count, addr, m.pending);
    }
    m.pending -= count;
    if (owner == f->block && owner->check != nullptr) engine::check_mbar_arrive(f, m);
    if (owner != f->block && f->block->check != nullptr) engine::check_remote_arrive(f);
    engine::mbar_try_complete(*f->cluster, m);
    return state;
}
bool mbar_wait_impl(uint32_t addr, uint32_t parity, bool block, MemScope scope, const char* op) {
    Fiber* f = current_fiber(op);
    engine::Block* owner = nullptr;
    engine::MBarrier& m = engine::lookup_mbar(f, addr, op, false, &owner);
    mbar_check_local(f, owner, op, addr);
    if ((m.phase & 1u) != (parity & 1u)) {  // the phase of that parity completed
        if (owner->check != nullptr) engine::check_mbar_acquire(f, m, scope);
        return true;
    }
    f->wait_op = op;
    f->wait_addr = addr;
    f->wait_arg = parity & 1u;
    if (!block) {
        // A failed test lets the other fibers run first. A thread that keeps polling while
        // nothing at all changes in its cluster can never see the phase complete.
        engine::Cluster& c = *f->cluster;
        if (c.progress_epoch != f->poll_epoch) {
            f->poll_epoch = c.progress_epoch;
            f->poll_count = 0;
        } else if (++f->poll_count > engine::POLL_LIMIT) {
            fault(op,
                  "deadlock: the thread polled the mbarrier at 0x%08x for parity %u %u times "
                  "while nothing else in its cluster could change it (phase %u, %u pending "
                  "arrivals, transaction count %d)",
                  addr, parity & 1u, f->poll_count, m.phase, m.pending, m.tx);
        }
        if (c.head == c.tail) {
            engine::land_one(c);  // nobody else can run: a copy in flight may land now
        } else {
            engine::push_ready(c, f);
            engine::suspend(f);
        }
        return false;
    }
    if (f->cluster->grid->control.try_wait_timeouts) {
        f->timeout_toggle = !f->timeout_toggle;
        if (f->timeout_toggle) return false;
    }
    f->wait = engine::Wait::MBar;
    m.waiters.push_back(f);
    const uint32_t offset = m.offset;
    engine::suspend(f);
    if (owner->check != nullptr) {
        engine::MBarrier* done = engine::find_mbar(*owner, offset);
        if (done != nullptr) engine::check_mbar_acquire(f, *done, scope);
    }
    return true;
}
}  // namespace

uint64_t mbar_arrive(uint32_t addr, uint32_t count) {
    return mbar_arrive_impl(addr, count, 0, "mbarrier.arrive");
}
uint64_t mbar_arrive_expect_tx(uint32_t addr, uint32_t tx) {
    return mbar_arrive_impl(addr, 1, tx, "mbarrier.arrive.expect_tx");
}
void mbar_expect_tx(uint32_t addr, uint32_t tx) {
    Fiber* f = current_fiber("mbarrier.expect_tx");
    engine::MBarrier& m = engine::lookup_mbar(f, addr, "mbarrier.expect_tx", false, nullptr);
    engine::mbar_add_tx(m, tx, "mbarrier.expect_tx", addr);
    engine::progress(*f->cluster);
}
void mbar_complete_tx(uint32_t addr, uint32_t tx) {
    Fiber* f = current_fiber("mbarrier.complete_tx");
    engine::MBarrier& m = engine::lookup_mbar(f, addr, "mbarrier.complete_tx", false, nullptr);
    engine::mbar_add_tx(m, -static_cast<int64_t>(tx), "mbarrier.complete_tx", addr);
    if (m.block == f->block && m.block->check != nullptr) engine::check_mbar_arrive(f, m);
    engine::mbar_try_complete(*f->cluster, m);
}
bool mbar_test_wait_parity(uint32_t addr, uint32_t parity, MemScope scope) {
    return mbar_wait_impl(addr, parity, false, scope, "mbarrier.test_wait.parity");
}
bool mbar_try_wait_parity(uint32_t addr, uint32_t parity, uint32_t, MemScope scope) {
    return mbar_wait_impl(addr, parity, true, scope, "mbarrier.try_wait.parity");
}
bool mbar_test_wait(uint32_t addr, uint64_t state, MemScope scope) {
    // The state token is the phase count before the arrival: that phase's parity.
    return mbar_wait_impl(addr, static_cast<uint32_t>(state & 1u), false, scope,
                          "mbarrier.test_wait");
}
bool mbar_try_wait(uint32_t addr, uint64_t state, uint32_t, MemScope scope) {
    return mbar_wait_impl(addr, static_cast<uint32_t>(state & 1u), true, scope,
                          "mbarrier.try_wait");
}
void mbar_inval(uint32_t addr) {
    Fiber* f = current_fiber("mbarrier.inval");
    engine::Block* owner = nullptr;
    engine::MBarrier& m = engine::lookup_mbar(f, addr, "mbarrier.inval", true, &owner);
    if (!m.waiters.empty()) {
        fault("mbarrier.inval", "the mbarrier at 0x%08x has waiting threads", addr);
    }
    m.valid = false;
    std::memset(owner->smem + m.offset, 0, 8);
}

}  // namespace emudev
