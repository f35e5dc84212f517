// The engine's one fork handler: each piece of process-wide state that a fork() must
// not leave half-held (a lock another thread holds, threads the child does not have)
// sets what to do around it here, and fork_hooks.cpp runs the pieces in one order.
#pragma once

#include <atomic>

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
// reverse order. fork_hooks.cpp says why this order. `count` is the number of pieces,
// not a piece.
enum class fork_piece : int { share_ledger, block_caches, worker_pool, thread_starts, count };
constexpr int kForkPieces = static_cast<int>(fork_piece::count);

// Sets `piece`'s hooks for the life of the process. Call it once per piece, as the
// engine is loaded or before the piece's state can first be held; a fork() before
// that runs none of the piece's hooks.
void set_fork_hooks(fork_piece piece, const fork_hooks& hooks) noexcept;

// The hooks of every piece and the order in which they run. The engine installs one
// for the process (set_fork_hooks); tests make their own to check the order.
class fork_hook_table {
public:
    constexpr fork_hook_table() = default;
    fork_hook_table(const fork_hook_table&) = delete;
    fork_hook_table& operator=(const fork_hook_table&) = delete;

    // Aborts for a piece that is set already or not a piece.
    void set(fork_piece piece, const fork_hooks& hooks) noexcept;
    // Each set piece's hook, prepare in the pieces' order, parent and child in reverse.
    void prepare() const noexcept;
    void parent() const noexcept;
    void child() const noexcept;

private:
    // A piece's slot is written before its flag, and the flag read before the slot, so
    // a fork() that comes while a piece is being set runs its hooks whole or not at all.
    fork_hooks slots_[kForkPieces]{};
    std::atomic<bool> set_[kForkPieces]{};
};

}  // namespace veltor
