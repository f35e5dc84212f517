// The numbers that tune how the engine counts, keeps and gives back memory and starts
// threads, in one place so that their balance can be seen and changed together.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace veltor {

// Needs below this are not worth reading the system's figures for: reading them costs
// more than a simulation of that size. Callers add such needs up instead.
constexpr std::size_t kSmallMemoryNeed = std::size_t(1) << 20;

// Kept back from the measured figure for what no check counts (page tables, a huge
// page rounding up a block's end, the allocator's and the interpreter's small blocks),
// so that a step that passes its check is not the one that the kernel kills.
constexpr std::size_t kUncountedMemory = std::size_t(4) << 20;
// And this share of it besides: page tables take 1/512 of what is mapped on 4 KiB pages.
constexpr std::size_t kPageTableShare = 512;

// Room that shares leave under an address-space limit for a fresh thread's first
// allocations, which glibc and libgomp end the process over when they fail.
constexpr std::size_t kShareSlack = std::size_t(2) << 20;

// How often a caller waiting for a share looks at its interruption check.
constexpr std::chrono::milliseconds kShareWaitSlice{20};

// Kept blocks stay eager while they are at most this share of the memory left: a
// 32nd is slack the kernel's own estimates carry anyway.
constexpr std::size_t kEagerShareOfRoom = 32;

// Settling within this long of a reading that found room for as many eager bytes
// reads nothing new: a reading costs a small call several percent.
constexpr std::int64_t kEagerRecheckNs = 1000000000;

// Blocks at least this large are aligned to it and advised to use huge pages.
constexpr std::size_t kHugePageBytes = std::size_t(2) << 20;

// Blocks from this size up are mapped for themselves, so that their memory goes back
// to the system when freed; it is glibc's own mmap threshold before glibc raises it.
// Under the address sanitizer every block stays with its allocator, which guards
// their edges.
#if defined(__SANITIZE_ADDRESS__)
#define VELTOR_BLOCKS_FROM_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELTOR_BLOCKS_FROM_MALLOC 1
#endif
#endif
#ifdef VELTOR_BLOCKS_FROM_MALLOC
constexpr std::size_t kMappedBytes = SIZE_MAX;
#else
constexpr std::size_t kMappedBytes = std::size_t(128) << 10;
#endif

// Freed blocks under kHugePageBytes kept for reuse, at most: their pages cost several
// ms a MiB to fault in again in a virtual machine, more than a mid-size call's gates.
constexpr std::size_t kSmallCachedBytes = std::size_t(16) << 20;
// Larger freed blocks kept, at most, where they get no huge pages; with huge pages
// their first touch costs little and none are kept.
constexpr std::size_t kLargeCachedBytes = std::size_t(64) << 20;

// Ranges below this many items run on the calling thread (2^14 amplitudes is about
// 256 KiB): a team costs a wake-up and a barrier, which small ranges do not repay.
constexpr std::size_t kDefaultParallelThreshold = std::size_t(1) << 14;

// Room that a fresh thread needs beside its stack before it can run anything: glibc
// allocates the thread-local data of modules loaded at run time (the C++ runtime) on
// first use, libgomp its per-thread settings, and an arena-less thread's allocator
// grows an existing arena by at least 1 MiB. glibc and libgomp end the process where
// these fail, so they are counted with every thread the engine starts.
constexpr std::size_t kThreadStartSlack = (std::size_t(5) << 20) / 4;

// Room that libgomp's own allocations for a new team (its thread list, the team
// itself) take beside the stacks; where they fail, libgomp ends the process too.
constexpr std::size_t kTeamSlack = std::size_t(1) << 20;

// The address space that glibc reserves for a new malloc arena, which it makes for a
// thread that finds none free and keeps for the life of the process.
constexpr std::size_t kArenaBytes = std::size_t(64) << 20;

// Tasks (threads) left under a task limit for the rest of the process when the engine
// starts threads: the interpreter's own threads start from the same room.
constexpr std::size_t kTaskSlack = 1;
// A task room this large is not read again for kTaskRecheckNs: the engine starts at
// most twice OpenMP's thread count, far fewer.
constexpr std::size_t kPlentyOfTasks = 1024;
constexpr std::int64_t kTaskRecheckNs = 1000000000;

// How often a caller whose parts run on workers asks its interruption check (Ctrl-C):
// often enough to feel at once, rarely enough to cost nothing.
constexpr std::chrono::milliseconds kCallerPoll{50};

}  // namespace veltor
