// One pthread_atfork registration for the whole engine, which runs the hooks of every
// piece in one fixed order.
#include "engine/fork_hooks.h"

#include <cstdlib>

#include <pthread.h>

namespace veltor {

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

void fork_hook_table::set(fork_piece piece, const fork_hooks& hooks) noexcept {
    const int i = static_cast<int>(piece);
    if (i < 0 || i >= kForkPieces || set_[i].load(std::memory_order_relaxed)) std::abort();
    slots_[i] = hooks;
    set_[i].store(true, std::memory_order_release);
}

void fork_hook_table::prepare() const noexcept {
    for (int i = 0; i < kForkPieces; ++i)
        if (set_[i].load(std::memory_order_acquire) && slots_[i].prepare != nullptr) slots_[i].prepare();
}

void fork_hook_table::parent() const noexcept {
    for (int i = kForkPieces; i-- > 0;)
        if (set_[i].load(std::memory_order_acquire) && slots_[i].parent != nullptr) slots_[i].parent();
}

void fork_hook_table::child() const noexcept {
    for (int i = kForkPieces; i-- > 0;)
        if (set_[i].load(std::memory_order_acquire) && slots_[i].child != nullptr) slots_[i].child();
}

namespace {

// Constant-initialised, so that no order of the engine's loading can make it anew
// after a piece has set its hooks.
static_assert((fork_hook_table(), true), "the process's table must be constant-initialised");
fork_hook_table process_table;

// Installed as the engine is loaded, before any piece can be held.
const bool installed = [] {
    if (pthread_atfork([] { process_table.prepare(); }, [] { process_table.parent(); },
                       [] { process_table.child(); }) != 0)
        std::abort();
    return true;
}();

}  // namespace

void set_fork_hooks(fork_piece piece, const fork_hooks& hooks) noexcept { process_table.set(piece, hooks); }

}  // namespace veltor
