// Runs the independent parts of a circuit side by side: first plans, from every part's
// peak and the memory there is, how many run at once, then runs them on the worker
// pool, or one after another on the calling thread where the room holds no more.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "engine/circuit.h"
#include "engine/memory_budget.h"
#include "engine/part_work.h"

namespace veltor {

// The memory that parts with peaks `peaks` (the leading part's first, whose outcome
// holds at most `leading_outcome_bytes` once it has run) take when `at_once` of them
// run side by side, with `new_workers` workers to start at `worker_cost` each. Side by side,
// every place takes the next part, the leading one first: while it runs, the others
// fill the other places; once it has run, its outcome stays beside as many. One at a
// time, the others run before it, and the call needs only the largest part's room.
std::size_t plan_bytes(const std::vector<std::size_t>& peaks, std::size_t leading_outcome_bytes, int at_once,
                       int new_workers, std::size_t worker_cost);

// How many parts run at once: the most, up to `most`, whose plan_bytes `fits` admits
// (more parts at once than workers alive start new workers at `worker_cost` each); 1
// when none of 2 or more does, which needs no thread. `fits` is asked for fewer parts
// only after it refused more, so it may claim what it admits.
int plan_parts(const std::vector<std::size_t>& peaks, std::size_t leading_outcome_bytes, int most, int workers_alive,
               std::size_t worker_cost, const std::function<bool(std::size_t)>& fits);

// Runs every part of `parts` (parts[0] leads; each must have qubits) with `work.run`,
// planned from the needs that `work.size` gives, and returns the leading part's
// outcome, whose memory stays claimed in `kept` until the caller lets go of it. Only
// the leading part's outcome and failure count: a failure of another part is dropped
// with its outcome, and a part that would not fit in memory even alone is not run.
// `describe(i)` names part i in a memory error.
//
// The call runs wherever the room holds its largest part: it claims the plan's memory
// up front (waiting outside the host, with interruption_point() every few
// milliseconds, for other work's claims where only they stand in the way), so that the
// parts' steps need no reading of their own and the outcome does not depend on timing.
// It throws memory_exhausted when the leading part does not fit even alone.
//
// The calling thread's check (interruption_point) is asked every few milliseconds while
// workers run: whatever it throws stops the other parts, as a failure of the leading
// part does, and is thrown once every started part has stopped.
// Side by side, each part on a worker gets an even share of OpenMP's threads, and the
// worker lets go of its team once it has run its parts.
part_outcome run_parts(const std::vector<circuit>& parts, const part_work& work,
                       const std::function<std::string(std::size_t)>& describe, memory_reservation& kept);

}  // namespace veltor
