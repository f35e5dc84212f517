// The plan of a call's parts (how many run at once, and the memory that takes) and
// its run on the worker pool or on the calling thread.
#include "engine/part_scheduler.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include <omp.h>

#include "engine/interruption.h"
#include "engine/parallel.h"
#include "engine/worker_pool.h"

namespace veltor {

std::size_t plan_bytes(const std::vector<std::size_t>& peaks, std::size_t leading_outcome_bytes, int at_once,
                       int new_workers, std::size_t worker_cost) {
    if (peaks.empty()) return 0;
    std::vector<std::size_t> others(peaks.begin() + 1, peaks.end());
    std::sort(others.begin(), others.end(), std::greater<std::size_t>());
    // The sum of the `count` largest other peaks.
    const auto largest_others = [&](std::size_t count) {
        std::size_t sum = 0;
        for (std::size_t i = 0; i < count && i < others.size(); ++i) sum = saturating_add(sum, others[i]);
        return sum;
    };
    std::size_t bytes = 0;
    if (at_once <= 1) {
        bytes = std::max(peaks[0], largest_others(1));
    } else {
        const std::size_t places = static_cast<std::size_t>(at_once);
        bytes = std::max(saturating_add(peaks[0], largest_others(places - 1)),
                         saturating_add(std::min(leading_outcome_bytes, peaks[0]), largest_others(places)));
    }
    return saturating_add(bytes, saturating_mul(static_cast<std::size_t>(std::max(0, new_workers)), worker_cost));
}

int plan_parts(const std::vector<std::size_t>& peaks, std::size_t leading_outcome_bytes, int most, int workers_alive,
               std::size_t worker_cost, const std::function<bool(std::size_t)>& fits) {
    // More places than parts would start workers that get nothing to run.
    const int useful = static_cast<int>(std::min<std::size_t>(peaks.size(), static_cast<std::size_t>(std::max(1, most))));
    for (int at_once = useful; at_once >= 2; --at_once)
        if (fits(plan_bytes(peaks, leading_outcome_bytes, at_once, std::max(0, at_once - workers_alive), worker_cost)))
            return at_once;
    return 1;
}

namespace {

// Calls of run_parts under way on this thread: more than one where a signal handler
// made one inside another.
thread_local int calls_on_this_thread = 0;

struct call_on_this_thread {
    call_on_this_thread() noexcept { ++calls_on_this_thread; }
    ~call_on_this_thread() { --calls_on_this_thread; }
    call_on_this_thread(const call_on_this_thread&) = delete;
    call_on_this_thread& operator=(const call_on_this_thread&) = delete;
};

// The parts a call runs, the leading one (parts[0]) first, with their peaks.
struct part_set {
    std::vector<std::size_t> chosen;
    std::vector<std::size_t> peaks;  // of every part, chosen or not
    std::size_t leading_outcome_bytes = 0;
    // Under an address-space limit threads take counted room.
    bool address_limited = false;

    std::vector<std::size_t> chosen_peaks() const {
        std::vector<std::size_t> out;
        out.reserve(chosen.size());
        for (std::size_t i : chosen) out.push_back(peaks[i]);
        return out;
    }
};

// Side by side: claims, without waiting, the most parts at once that fit beside other
// work's claims, and starts the workers they need. Returns how many run at once; 1,
// with nothing claimed, where fewer than two can.
int claim_side_by_side(const part_set& set, memory_reservation& claim) {
    const bool limited = set.address_limited;
    const std::size_t cost = limited ? worker_pool::worker_cost() : 0;
    // Workers are the pool's own threads, not libgomp's: a child made by fork() after a
    // team ran starts them as any process does (its parts' ranges then stay on them).
    worker_pool& pool = worker_pool::instance();
    const int alive = pool.workers();
    const int wanted = plan_parts(set.chosen_peaks(), set.leading_outcome_bytes, std::max(1, omp_get_max_threads()),
                                  alive, cost, [&](std::size_t bytes) {
                                      try {
                                          return try_reserve_memory(bytes, "simulating the parts side by side", claim);
                                      } catch (const memory_exhausted&) {
                                          return false;
                                      }
                                  });
    if (wanted < 2) return 1;
    int at_once = wanted;
    if (alive < wanted) {
        // Kept blocks give way to the workers' stacks and arenas as to a block.
        if (limited) (void)make_room_for_mapping(saturating_mul(static_cast<std::size_t>(wanted - alive), cost));
        at_once = std::min(wanted, pool.grow_to(wanted));
    }
    if (at_once >= 2) return at_once;
    claim = memory_reservation();  // too few workers could start
    return 1;
}

// One after another on the calling thread: claims the largest part's room, waiting for
// other work's claims where only they stand in the way. Where the room would not hold
// some non-leading parts even alone, leaves them out of `set` and returns false, for
// the plan to be made again without them; throws memory_exhausted where the leading
// part does not fit alone.
bool claim_one_at_a_time(part_set& set, memory_reservation& claim,
                         const std::function<std::string(std::size_t)>& describe) {
    const auto largest = std::max_element(set.chosen.begin(), set.chosen.end(),
                                          [&](std::size_t a, std::size_t b) { return set.peaks[a] < set.peaks[b]; });
    const std::size_t bytes = plan_bytes(set.chosen_peaks(), set.leading_outcome_bytes, 1, 0, 0);
    const std::string step = "simulating " + describe(*largest);
    try {
        if (calls_on_this_thread > 0) {
            // A call made inside another on this thread (from a signal handler) cannot
            // wait for the outer call's claim, which goes back only once this one has
            // returned.
            if (!try_reserve_memory(bytes, step, claim)) throw memory_exhausted(step, bytes, unclaimed_memory());
        } else {
            claim = reserve_memory(bytes, step);
        }
        return true;
    } catch (const memory_exhausted& refused) {
        const std::size_t alone = refused.available();
        if (set.peaks[0] > alone) throw memory_exhausted("simulating " + describe(0), set.peaks[0], alone);
        const std::size_t before = set.chosen.size();
        set.chosen.erase(std::remove_if(set.chosen.begin() + 1, set.chosen.end(),
                                        [&](std::size_t i) { return set.peaks[i] > alone; }),
                         set.chosen.end());
        if (set.chosen.size() == before) throw;  // the room changed under the reading: no retry
        return false;
    }
}

// One call's parts as its places see them.
struct parts_call {
    const std::vector<circuit>* parts = nullptr;
    std::vector<std::size_t> order;  // the parts that run, the leading one (0) first
    part_runner run = nullptr;
    int threads = 1;  // OpenMP threads per part
    std::atomic<bool> cancelled{false};
    std::atomic<std::size_t> next{0};  // the next of `order` to take
    part_outcome leading;
    std::exception_ptr leading_failure;
    std::mutex mutex;
    std::condition_variable ended;
    int places_left = 0;  // places on workers not yet ended
};

void check_cancelled(const void* call) {
    if (static_cast<const parts_call*>(call)->cancelled.load(std::memory_order_relaxed))
        throw std::runtime_error("the run was cancelled");
}

// A place of the plan on a worker: takes the next part, one at a time, until none is
// left or the call is cancelled. The leading part's outcome is the call's, and its
// failure cancels the call; another part's outcome and failure are dropped.
class part_place : public pool_task {
public:
    explicit part_place(parts_call& call) : call_(call) {}

    void run() noexcept override {
        {
            const interruption_scope cancellable(&check_cancelled, &call_);
            const planned_steps_scope planned;
            omp_set_num_threads(call_.threads);
            while (!call_.cancelled.load(std::memory_order_relaxed)) {
                const std::size_t i = call_.next.fetch_add(1);
                if (i >= call_.order.size()) break;
                const circuit& part = (*call_.parts)[call_.order[i]];
                try {
                    if (i == 0)
                        call_.leading = call_.run(part);
                    else
                        (void)call_.run(part);
                } catch (...) {
                    if (i == 0) {
                        call_.leading_failure = std::current_exception();
                        call_.cancelled.store(true, std::memory_order_relaxed);
                    }
                }
            }
        }
        // An idle worker holds no team: the next call may share the threads otherwise.
        // Let go of here, not in the pool's loop, which goes on only after the call has
        // seen its places end: a call that returns finds its workers without teams.
        release_thread_team();
        // The last touch of the call: the caller may be gone once it has seen this.
        const std::lock_guard<std::mutex> lock(call_.mutex);
        if (--call_.places_left == 0) call_.ended.notify_all();
    }

private:
    parts_call& call_;
};

// Whatever the calling thread's own check throws while it runs parts itself ends the
// call; a part's other failures are the part's.
struct caller_check {
    interruption_check check = nullptr;
    const void* context = nullptr;
    bool thrown = false;
};

void run_caller_check(const void* context) {
    caller_check& c = *const_cast<caller_check*>(static_cast<const caller_check*>(context));
    if (c.check == nullptr) return;
    c.thrown = true;
    c.check(c.context);
    c.thrown = false;
}

// One part after another on the calling thread: the others first, so that the leading
// part's outcome is the only one held beside none, and the call needs only the room of
// its largest part.
part_outcome run_on_caller(parts_call& call) {
    // The caller's own thread count comes back however the parts end.
    struct thread_count_scope {
        const int saved = omp_get_max_threads();
        explicit thread_count_scope(int threads) { omp_set_num_threads(threads); }
        ~thread_count_scope() { omp_set_num_threads(saved); }
    } const threads(call.threads);
    caller_check outer;
    outer.check = current_interruption_check(outer.context);
    const interruption_scope wrapped(&run_caller_check, &outer);
    const planned_steps_scope planned;
    for (std::size_t i = 1; i < call.order.size(); ++i) {
        try {
            (void)call.run((*call.parts)[call.order[i]]);
        } catch (...) {
            if (outer.thrown) throw;
        }
    }
    return call.run((*call.parts)[0]);
}

// Hands the plan's places to workers and waits for them, asking the calling thread's
// check meanwhile. The wait holds the host's lock: the workers end without the host.
part_outcome run_on_workers(parts_call& call, int at_once) {
    worker_pool& pool = worker_pool::instance();
    const unsigned generation = pool.generation();
    std::vector<part_place> places;
    places.reserve(static_cast<std::size_t>(at_once));
    for (int i = 0; i < at_once; ++i) places.emplace_back(call);
    call.places_left = at_once;
    for (part_place& place : places) pool.post(place);
    std::exception_ptr interruption;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(call.mutex);
            if (call.ended.wait_for(lock, kCallerPoll, [&] { return call.places_left == 0; })) break;
        }
        if (interruption) continue;
        try {
            interruption_point();
        } catch (...) {
            interruption = std::current_exception();
            call.cancelled.store(true, std::memory_order_relaxed);
        }
        // A signal handler that forked made this a child, where the parts did not
        // come: a worker of the parent may have held the call's lock then, so the
        // child must not take it again.
        if (pool.generation() != generation)
            throw std::runtime_error("the process forked while the parts of a \"parallel\" call ran; "
                                     "they ran on in the parent");
    }
    if (interruption) std::rethrow_exception(interruption);
    if (call.leading_failure) std::rethrow_exception(call.leading_failure);
    return std::move(call.leading);
}

std::size_t outcome_bytes(const part_outcome& out) {
    return saturating_add(out.probabilities.capacity() * sizeof(double),
                          out.states.capacity() * sizeof(state_vector::value_type));
}

}  // namespace

part_outcome run_parts(const std::vector<circuit>& parts, const part_work& work,
                       const std::function<std::string(std::size_t)>& describe, memory_reservation& kept) {
    if (parts.empty()) throw std::invalid_argument("run_parts: no part to run");
    // The plan: every part's needs, then how many run at once, with their memory
    // claimed and their workers started.
    part_set set;
    set.address_limited = address_space_limited();
    set.peaks.resize(parts.size());
    set.chosen.resize(parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const part_needs needs = work.size(parts[i]);
        set.peaks[i] = needs.peak;
        if (i == 0) set.leading_outcome_bytes = needs.outcome;
        set.chosen[i] = i;
    }
    memory_reservation claim;
    int at_once = 1;
    for (;;) {
        at_once = claim_side_by_side(set, claim);
        if (at_once >= 2 || claim_one_at_a_time(set, claim, describe)) break;
    }

    // The run.
    const call_on_this_thread counted;
    parts_call call;
    call.parts = &parts;
    call.order = set.chosen;
    call.run = work.run;
    // Each part gets an even share of the kernels' threads among the parts: side by
    // side they would oversubscribe the cores, and one after another a small part's
    // team costs more in wake-ups than it saves. On workers under an address-space
    // limit none, since the workers' room counts no team.
    const int share = std::max(1, omp_get_max_threads() / static_cast<int>(std::max<std::size_t>(
                                                               static_cast<std::size_t>(at_once), call.order.size())));
    call.threads = at_once > 1 && set.address_limited ? 1 : share;
    part_outcome out = at_once == 1 ? run_on_caller(call) : run_on_workers(call, at_once);
    claim.keep(outcome_bytes(out));
    kept = std::move(claim);
    return out;
}

}  // namespace veltor
