// The engine's one fork handler: each piece of process-wide state that a fork() must
// not leave half-held (a lock another thread holds, threads the child does not have)
// registers what to do around it here.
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

// Adds `hooks` for the life of the process: prepare hooks run in the order they were
// registered, parent and child hooks in the reverse order, so that a piece whose
// lock is taken inside another's is registered after it. Call it once per piece,
// before the piece's state can be held (where it is first made). At most
// kMostForkHooks pieces; more is a programming error and aborts.
void register_fork_hooks(const fork_hooks& hooks) noexcept;
constexpr int kMostForkHooks = 8;

}  // namespace veltor
