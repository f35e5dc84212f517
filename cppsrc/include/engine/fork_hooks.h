// The engine's one fork handler: each piece of process-wide state that a fork() must
// not leave half-held (a lock another thread holds, threads the child does not have)
// sets what to do around it here, and fork_hooks.cpp runs the pieces in one order.
#pragma once

namespace veltor {

// Any of the three may be null. They run inside fork(): prepare in the parent before
// it (typically taking the piece's locks), parent and child after it, in the parent
// and in the child (typically releasing them; in the child also forgetting the
// threads and shares that stayed with the parent). The child's runs before fork()
// returns there, with only the forking thread alive.
struct fork_hooks {
    void (*prepare)() noexcept = nullptr;
    void (*parent)() noexcept = nullptr;
    void (*child)() noexcept = nullptr;
};

// The pieces, in the order of their prepare hooks; parent and child hooks run in the
// reverse order. fork_hooks.cpp says why this order.
enum class fork_piece : int { share_ledger, block_caches, worker_pool, thread_starts };
constexpr int kForkPieces = 4;

// Sets `piece`'s hooks for the life of the process. Call it once per piece, as the
// engine is loaded or before the piece's state can first be held; a fork() before
// that runs none of the piece's hooks.
void set_fork_hooks(fork_piece piece, const fork_hooks& hooks) noexcept;

}  // namespace veltor
