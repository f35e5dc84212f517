// One pthread_atfork registration for the whole engine, which runs the hooks of every
// piece in one fixed order.
#include "engine/fork_hooks.h"

#include <atomic>
#include <cstdlib>

#include <pthread.h>

namespace veltor {

namespace {

// The order of the prepare hooks, which take the pieces' locks (parent and child
// hooks go the other way, releasing them). The only lock taken inside another's is
// the thread starts' inside the pool's, and no hook takes it, so the order is free of
// deadlock; it goes from what the others read to what reads them:
//   1. the share ledger (memory_budget), whose readings count the kept blocks;
//   2. the block caches (state_vector), in their own order: small, large, the record
//      of rewritten blocks;
//   3. the worker pool, whose workers claim shares and blocks;
//   4. thread starts (parallel): nothing to take, as a start holds its lock only
//      around pthread_create and the empty region of a new team; the child makes the
//      lock anew, and forgets the teams that stayed with the parent.
// A piece's slot is written before its flag, and the flag read before the slot, so a
// fork() that comes while a piece is being set runs its hooks whole or not at all.
fork_hooks slots[kForkPieces];
std::atomic<bool> set[kForkPieces];

void prepare_all() {
    for (int i = 0; i < kForkPieces; ++i)
        if (set[i].load(std::memory_order_acquire) && slots[i].prepare != nullptr) slots[i].prepare();
}

void parent_all() {
    for (int i = kForkPieces; i-- > 0;)
        if (set[i].load(std::memory_order_acquire) && slots[i].parent != nullptr) slots[i].parent();
}

void child_all() {
    for (int i = kForkPieces; i-- > 0;)
        if (set[i].load(std::memory_order_acquire) && slots[i].child != nullptr) slots[i].child();
}

// Installed as the engine is loaded, before any piece can be held.
const bool installed = [] {
    if (pthread_atfork(&prepare_all, &parent_all, &child_all) != 0) std::abort();
    return true;
}();

}  // namespace

void set_fork_hooks(fork_piece piece, const fork_hooks& hooks) noexcept {
    const int i = static_cast<int>(piece);
    if (i < 0 || i >= kForkPieces || set[i].load(std::memory_order_relaxed)) std::abort();
    slots[i] = hooks;
    set[i].store(true, std::memory_order_release);
}

}  // namespace veltor
