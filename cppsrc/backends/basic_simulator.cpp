// The simulator backend's entry: orders the graph, finds its parts, simulates them
// (one after another, or each on a thread of its own) and fills the Result.
#include "backends/basic_simulator.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <queue>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <omp.h>

#include "backends/memory_stage.h"
#include "backends/result.h"
#include "engine/circuit.h"
#include "engine/interruption.h"
#include "engine/memory_budget.h"
#include "engine/parallel.h"
#include "engine/state_manager.h"
#include "engine/state_vector.h"
#include "util/graph_attributes.h"

namespace py = pybind11;

namespace {

std::vector<int> topological_order(const igraph_t* graph) {
    igraph_vector_int_t order;
    check_graph_call(igraph_vector_int_init(&order, 0));
    igraph_error_t code = igraph_topological_sorting(graph, &order, IGRAPH_OUT);
    if (code != IGRAPH_SUCCESS) {
        igraph_vector_int_destroy(&order);
        check_graph_call(code);
    }
    std::vector<int> out(VECTOR(order), VECTOR(order) + igraph_vector_int_size(&order));
    igraph_vector_int_destroy(&order);
    return out;
}

// The vertices of each part in topological order, in one pass over the order.
std::vector<std::vector<int>> part_vertices(const std::vector<std::set<int>>& parts,
                                            const std::vector<int>& order) {
    std::vector<int> part_of(order.size(), -1);
    for (size_t p = 0; p < parts.size(); ++p)
        for (int v : parts[p]) part_of[static_cast<size_t>(v)] = static_cast<int>(p);
    std::vector<std::vector<int>> lists(parts.size());
    for (int v : order)
        if (part_of[static_cast<size_t>(v)] >= 0) lists[static_cast<size_t>(part_of[static_cast<size_t>(v)])].push_back(v);
    return lists;
}

// "type" read as a Python integer where the entry and the decomposition test it.
// Returns -1 for a None entry or an id past the list. The record holds the entry while
// its __index__ runs.
int integer_type(const attribute_column* types, int vertex) {
    PyObject* entry = types == nullptr ? nullptr : types->at(vertex);
    if (entry == nullptr || entry == Py_None) return -1;
    return python_to_int(entry);
}

// With VELTOR_TRACE_PHASES set, each phase of a call writes its wall time and the
// peak resident size reached during it to standard error, so that benchmarks can
// tell where time and memory go inside one call. The peak is per phase because the
// kernel's high-water mark is reset when a phase starts.
class phase_trace {
public:
    phase_trace() : enabled_(std::getenv("VELTOR_TRACE_PHASES") != nullptr) { restart(); }
    void end(const char* phase) {
        if (!enabled_) return;
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
        std::fprintf(stderr, "veltor-phase %s %.3f ms hwm %ld kB\n", phase, ms, peak_kib());
        restart();
    }

private:
    void restart() {
        if (!enabled_) return;
        if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
            std::fputs("5", f);
            std::fclose(f);
        }
        start_ = std::chrono::steady_clock::now();
    }
    static long peak_kib() {
        long kib = -1;
        if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
            char line[256];
            while (std::fgets(line, sizeof line, f))
                if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
            std::fclose(f);
        }
        return kib;
    }
    bool enabled_;
    std::chrono::steady_clock::time_point start_;
};

// The trace of the call running on this thread; the parallel path's tasks have none.
thread_local phase_trace* active_trace = nullptr;

// A call made inside another (from a signal handler that runs during a simulation)
// has its own trace; the outer call's comes back when it ends.
class trace_scope {
public:
    explicit trace_scope(phase_trace* t) : previous_(active_trace) { active_trace = t; }
    ~trace_scope() { active_trace = previous_; }
    trace_scope(const trace_scope&) = delete;
    trace_scope& operator=(const trace_scope&) = delete;

private:
    phase_trace* previous_;
};

void trace_phase(const char* phase) {
    if (active_trace != nullptr) active_trace->end(phase);
}

void print_circuit_text(circuit& c) {
    std::cout << c.toJSON() << std::endl;
}

struct part_outcome {
    probability_vector probabilities;
    state_vector states;
    // On the parallel path, the leading part's share of memory for this outcome.
    veltor::memory_reservation share;
};

// Ctrl-C during a simulation. The call holds the interpreter lock throughout, so the
// engine asks the interpreter between steps whether a signal came in; its handler's
// exception (KeyboardInterrupt) then ends the run and reaches the caller unchanged.
void check_python_signals(const void*) {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// The parallel path's parts run on threads of their own, which may not ask the
// interpreter; the caller's thread asks for them and raises this flag.
struct run_cancelled : std::runtime_error {
    run_cancelled() : std::runtime_error("the run was cancelled") {}
};

void check_cancel_flag(const void* flag) {
    if (static_cast<const std::atomic<bool>*>(flag)->load(std::memory_order_relaxed)) throw run_cancelled();
}

// How often the caller's thread looks for signals while parallel parts run.
constexpr std::chrono::milliseconds kSignalPoll{50};

// What packing the outcome probabilities takes beside them: a bit per outcome (2 MiB
// at 24 qubits), taken while the state and the probabilities are still held.
std::size_t packing_bytes(std::uint64_t qubits) { return qubits >= 60 ? SIZE_MAX : (std::size_t(1) << qubits) / 8; }

part_outcome run_circuit(const circuit& c) {
    // Under an address-space limit the OpenMP team is started before the state is
    // mapped, beside the most the run will hold, so the state's checks count it. Only
    // a state that parallel_for splits over threads starts one; a smaller run, or one
    // kept to its own thread (a part under a limit), does not look at the limit, since
    // a system call costs a small call several microseconds.
    const std::uint64_t qubits = c.getQubitNum();
    if (qubits < 60 && (std::size_t(1) << qubits) / 2 >= veltor::parallel_threshold() &&
        omp_get_max_threads() > 1 && veltor::address_space_limited())
        veltor::prepare_thread_team(
            veltor::saturating_add(state_manager::inPlacePeakBytes(c), packing_bytes(qubits)));
    state_manager manager;
    manager.execute_inplace(c);
    trace_phase("simulate");
    // Probabilities first: they read the branch that the state vector is then taken
    // from, so the final state is never copied.
    part_outcome out;
    out.probabilities = manager.getProbabilities();
    out.states = manager.takeStateVector();
    return out;
}

// One part of the parallel path, on a thread of its own, started once the caller's
// thread has claimed its share of memory. Only the leading part's outcome is kept: it
// holds its share until the call ends; another part's goes back with the part.
part_outcome run_part(const circuit& c, bool leading, veltor::memory_reservation share) {
    // A part that starts after the call was cancelled allocates nothing.
    veltor::interruption_point();
    part_outcome out = veltor::in_stage("simulating a part", [&] { return run_circuit(c); });
    if (!leading) return part_outcome();
    share.keep(veltor::saturating_add(out.probabilities.capacity() * sizeof(double),
                                      out.states.capacity() * sizeof(state_vector::value_type)));
    out.share = std::move(share);
    return out;
}

// A part whose thread could not start: the system refused its stack, under an
// address-space limit for want of room.
veltor::memory_exhausted thread_refused(const std::string& part) {
    std::size_t room = veltor::address_space_room();
    if (room == SIZE_MAX) {
        try {
            room = veltor::available_memory();
        } catch (...) {
            room = 0;
        }
    }
    return veltor::memory_exhausted("starting a thread for " + part, veltor::default_thread_cost(), room);
}

// A part's circuit, its share and its outcome, handed to the part's thread.
struct part_job {
    circuit c;
    veltor::memory_reservation share;
    std::promise<part_outcome> outcome;
    bool leading = false;
    int threads = 1;
    std::atomic<bool>* cancelled = nullptr;
};

// The body of a part's thread; whatever ends the part goes into its outcome.
void run_job(void* context) {
    part_job& job = *static_cast<part_job*>(context);
    try {
        omp_set_num_threads(job.threads);
        const veltor::interruption_scope interruptible(&check_cancel_flag, job.cancelled);
        try {
            job.outcome.set_value(run_part(job.c, job.leading, std::move(job.share)));
        } catch (...) {
            if (job.leading) job.cancelled->store(true, std::memory_order_relaxed);
            throw;
        }
    } catch (...) {
        try {
            job.outcome.set_exception(std::current_exception());
        } catch (...) {  // set already: nothing is lost
        }
    }
}

// A part that runs, or ran, on its thread. What the thread maps (its stack) is
// counted until the thread is joined, not only while the part runs.
struct part_task {
    std::unique_ptr<part_job> job;
    std::future<part_outcome> outcome;
    veltor::mapped_thread thread;
    veltor::memory_reservation thread_share;
    bool leading = false;
};

// What the caller's thread does while it waits for a part's share: joins the parts'
// threads that have ended (their stacks are room too), and looks for Ctrl-C and the
// leading part's failure, after which no part starts.
struct share_wait {
    std::atomic<bool>* cancelled;
    const std::function<void()>* join_ended;
};

void check_while_waiting_for_a_share(const void* context) {
    const share_wait& wait = *static_cast<const share_wait*>(context);
    (*wait.join_ended)();
    check_cancel_flag(wait.cancelled);
    check_python_signals(nullptr);
}

}  // namespace

std::vector<std::set<int>> BasicSimulator::decompose(const igraph_t* graph) {
    graph_session session;
    const graph_record record(graph);
    return decompose(record);
}

std::vector<std::set<int>> BasicSimulator::decompose(const graph_record& record) {
    std::vector<std::set<int>> parts;
    const igraph_t* graph = record.graph();
    const attribute_column* types = record.type_list();
    if (types == nullptr) return parts;
    if (!types->is_list) VELTOR_GRAPH_FAIL("null element in PyList", IGRAPH_EINVAL);
    std::vector<int> seeds;
    for (Py_ssize_t i = 0; i < types->size(); ++i)
        if (integer_type(types, static_cast<int>(i)) == 4) seeds.push_back(static_cast<int>(i));

    const igraph_integer_t vcount = igraph_vcount(graph);
    std::vector<bool> visited(static_cast<size_t>(vcount), false);
    igraph_vector_int_t neighbours;
    check_graph_call(igraph_vector_int_init(&neighbours, 0));
    try {
        for (int seed : seeds) {
            if (seed >= vcount) VELTOR_GRAPH_FAIL("vertex id beyond the graph", IGRAPH_EINVAL);
            if (visited[static_cast<size_t>(seed)]) continue;
            std::set<int> part;
            std::queue<int> queue;
            queue.push(seed);
            while (!queue.empty()) {
                const int v = queue.front();
                queue.pop();
                if (visited[static_cast<size_t>(v)]) continue;
                visited[static_cast<size_t>(v)] = true;
                part.insert(v);
                check_graph_call(igraph_neighbors(graph, &neighbours, v, IGRAPH_ALL));
                for (igraph_integer_t i = 0; i < igraph_vector_int_size(&neighbours); ++i) {
                    const int n = static_cast<int>(VECTOR(neighbours)[i]);
                    if (!visited[static_cast<size_t>(n)]) queue.push(n);
                }
            }
            parts.push_back(std::move(part));
        }
    } catch (...) {
        igraph_vector_int_destroy(&neighbours);
        throw;
    }
    igraph_vector_int_destroy(&neighbours);
    return parts;
}

probability_vector BasicSimulator::simulate(const igraph_t* graph, std::vector<int>& vertices, int qnum,
                                            int cnum, state_vector& states, bool print_circuit) {
    graph_session session;
    const graph_record record(graph);
    return simulate(record, vertices, qnum, cnum, states, print_circuit);
}

probability_vector BasicSimulator::simulate(const graph_record& record, const std::vector<int>& vertices,
                                            int qnum, int cnum, state_vector& states, bool print_circuit) {
    circuit c = translate(record, vertices, qnum, cnum);
    if (print_circuit) print_circuit_text(c);
    trace_phase("translate");
    part_outcome out = veltor::in_stage("simulating the circuit", [&] { return run_circuit(c); });
    trace_phase("extract");
    states = std::move(out.states);
    return std::move(out.probabilities);
}

Result BasicSimulator::execute(py::capsule graph_capsule, py::dict options) {
    // The calling thread's thread-local data is taken before the call holds any memory:
    // glibc ends the process where it cannot allocate it later, at a first throw.
    static thread_local bool thread_data_taken = false;
    if (!thread_data_taken) {
        veltor::start_of_thread();
        thread_data_taken = true;
    }
    phase_trace trace;
    trace_scope scope(&trace);
    // Blocks that the call frees stay ready for its next ones (see block_reuse_scope).
    const veltor::block_reuse_scope reuse;
    graph_session session;
    // Everything the call reads of the graph is taken here, before any Python code runs;
    // the caller's graph is not read again (see graph_record).
    const graph_record record(graph_from_capsule(graph_capsule.ptr()));
    const std::vector<int> order =
        veltor::in_stage("reading the circuit graph", [&] { return topological_order(record.graph()); });

    bool parallel = false;
    bool print_circuit = false;
    if (options.contains("parallel")) parallel = options["parallel"].cast<bool>();
    if (options.contains("print_circuit")) print_circuit = options["print_circuit"].cast<bool>();

    const std::vector<std::set<int>> parts =
        veltor::in_stage("reading the circuit graph", [&] { return decompose(record); });
    probability_vector probabilities;
    state_vector states;

    if (!parallel) {
        std::vector<int> list;
        for (const std::vector<int>& vertices : part_vertices(parts, order))
            list.insert(list.end(), vertices.begin(), vertices.end());
        const int qnum = record.graph_number("qnum");
        const int cnum = record.graph_number("cnum");
        const veltor::interruption_scope interruptible(&check_python_signals, nullptr);
        probabilities = simulate(record, list, qnum, cnum, states, print_circuit);
    } else {
        // Circuits are built here, on the caller's thread, since building reads Python
        // objects; only the engine runs in the tasks.
        const attribute_column* types = record.type_list();
        // Declared before the tasks, whose futures wait for them as they are destroyed.
        // Raised on Ctrl-C, and once the leading part has failed: its error is the
        // call's outcome, so the other parts' work would be thrown away.
        std::atomic<bool> cancelled{false};
        // The leading outcome's memory stays claimed until no part runs any more.
        veltor::memory_reservation leading_share;
        // Threads still running when this block ends are joined as the tasks go, after
        // cancel_the_rest below has told them to stop.
        std::vector<std::unique_ptr<part_task>> tasks;
        // However this block ends, tasks still running are told to stop before their
        // threads are joined (after a normal end every task has ended already).
        struct cancel_on_exit {
            std::atomic<bool>& flag;
            ~cancel_on_exit() { flag.store(true, std::memory_order_relaxed); }
        } cancel_the_rest{cancelled};
        std::exception_ptr leading_failure;
        bool have_leading = false;
        struct sized_part {
            std::vector<int> vertices;
            int qubits = 0, clbits = 0;
        };
        std::vector<sized_part> sized;
        for (std::vector<int>& vertices : part_vertices(parts, order)) {
            sized_part p;
            for (int v : vertices) {
                const int type = integer_type(types, v);
                if (type == 5) ++p.qubits;
                if (type == 6) ++p.clbits;
            }
            p.vertices = std::move(vertices);
            if (p.qubits > 0) sized.push_back(std::move(p));
        }
        // The tasks run side by side, so each gets an even share of the kernels' threads:
        // a full OpenMP team per task would oversubscribe the cores. Under an
        // address-space limit each part keeps to its own thread: a team's threads would
        // be made while other parts' malloc arenas take address space beside the checks,
        // and libgomp ends the process when it cannot make one.
        const bool limited = veltor::address_space_limited();
        const int task_threads =
            limited ? 1 : std::max(1, omp_get_max_threads() / std::max(1, static_cast<int>(sized.size())));
        // A part's thread is address space (its stack, and the room its start needs),
        // which is scarce only under a limit. There, no more parts run at once than
        // there are OpenMP threads to run them: each thread more is a stack, and may be
        // a malloc arena (64 MiB of address space) that glibc makes whenever it finds
        // the room, beside every count.
        const std::size_t thread_cost = limited ? veltor::mapped_thread::cost() : 0;
        const std::size_t most_running =
            limited ? static_cast<std::size_t>(std::max(1, omp_get_max_threads())) : SIZE_MAX;
        // Ctrl-C, caught on this thread: raised once every started task has ended.
        std::exception_ptr interruption;
        // Threads started and not yet joined.
        std::size_t running = 0;
        // Joins the thread of a part that has ended, which gives back its stack and the
        // share of it.
        const auto join = [&](part_task& task) {
            task.thread.join();
            task.thread_share = veltor::memory_reservation();
            --running;
        };
        // Waits for a task's part to end, looking for signals meanwhile, then joins it.
        const auto settle = [&](part_task& task) {
            if (!task.thread.joinable()) return;
            while (!interruption && task.outcome.wait_for(kSignalPoll) != std::future_status::ready) {
                if (PyErr_CheckSignals() != 0) {
                    interruption = std::make_exception_ptr(py::error_already_set());
                    cancelled.store(true, std::memory_order_relaxed);
                }
            }
            task.outcome.wait();
            join(task);
        };
        // Joins the threads whose parts have ended, without waiting for any other.
        const std::function<void()> join_ended = [&]() {
            for (std::unique_ptr<part_task>& task : tasks)
                if (task->thread.joinable() &&
                    task->outcome.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
                    join(*task);
        };
        // Waits for the part started first of those still running.
        const auto settle_oldest = [&]() {
            for (std::unique_ptr<part_task>& task : tasks)
                if (task->thread.joinable()) {
                    settle(*task);
                    return;
                }
        };
        const auto settle_all = [&]() {
            for (std::unique_ptr<part_task>& task : tasks) settle(*task);
        };
        // A part that fails before its task starts: the leading part's failure is the
        // call's outcome, and a later part's is dropped with its result.
        const auto part_failed = [&](bool leading, std::exception_ptr failure) {
            if (!leading) return;
            leading_failure = std::move(failure);
            cancelled.store(true, std::memory_order_relaxed);
        };
        const share_wait waiting_for_share{&cancelled, &join_ended};
        // No reallocation can then fail after a thread has started.
        tasks.reserve(sized.size());
        for (sized_part& p : sized) {
            std::vector<int>& vertices = p.vertices;
            const int qubits = p.qubits, clbits = p.clbits;
            const bool leading = !have_leading;
            have_leading = true;
            circuit c;
            try {
                c = translate(record, vertices, qubits, clbits);
            } catch (...) {
                part_failed(leading, std::current_exception());
                continue;
            }
            if (print_circuit) print_circuit_text(c);
            // Later parts are still translated, so that every circuit is printed as
            // usual, but none starts once the call's outcome is known.
            if (cancelled.load(std::memory_order_relaxed)) continue;
            const std::string part = "a part of " + std::to_string(c.getQubitNum()) + " qubits and " +
                                     std::to_string(c.getClbitNum()) + " classical bits";
            // The thread starts once the part's memory is granted, beside the parts
            // running; the wait ends on Ctrl-C or when the leading part fails. Threads
            // whose parts have ended are joined first, and while it waits.
            std::unique_ptr<part_task> task;
            try {
                join_ended();
                while (running >= most_running) {
                    settle_oldest();
                    if (interruption) throw run_cancelled();
                }
                task = std::make_unique<part_task>();
                task->job = std::make_unique<part_job>();
                task->leading = leading;
                const veltor::interruption_scope waiting(&check_while_waiting_for_a_share, &waiting_for_share);
                for (;;) {
                    task->job->share = veltor::reserve_memory(
                        veltor::saturating_add(state_manager::inPlacePeakBytes(c), thread_cost),
                        "simulating " + part);
                    // A thread that may make a malloc arena takes its room for good,
                    // wherever the system has it. Where the figure has no room for it
                    // beside the shares, the thread waits for a running part's thread
                    // to end, whose arena it then gets: else the arena would take the
                    // room of shares granted, and more room would fail more.
                    if (!limited || !veltor::mapped_thread::may_make_arena() ||
                        veltor::reserve_lasting_room(veltor::mapped_thread::kArenaBytes) || running == 0)
                        break;
                    task->job->share = veltor::memory_reservation();
                    settle_oldest();
                    if (interruption) throw run_cancelled();
                    join_ended();
                }
                task->thread_share = task->job->share.split(thread_cost);
                task->outcome = task->job->outcome.get_future();
            } catch (const run_cancelled&) {
                continue;
            } catch (const py::error_already_set&) {
                interruption = std::current_exception();
                cancelled.store(true, std::memory_order_relaxed);
                continue;
            } catch (...) {
                part_failed(leading, std::current_exception());
                continue;
            }
            part_job& job = *task->job;
            job.c = std::move(c);
            job.leading = leading;
            job.threads = task_threads;
            job.cancelled = &cancelled;
            // Kept blocks give way to the thread's stack as they do to a new block.
            if (limited) veltor::make_room_for_mapping(thread_cost);
            try {
                try {
                    task->thread.start(&run_job, &job, limited);
                } catch (const std::system_error&) {
                    // Threads of parts that have just ended may still hold their stacks,
                    // and kept blocks their room.
                    if (leading) throw;
                    veltor::release_cached_blocks();
                    settle_all();
                    if (cancelled.load(std::memory_order_relaxed)) continue;
                    task->thread.start(&run_job, &job, limited);
                }
            } catch (const std::system_error&) {
                part_failed(leading, std::make_exception_ptr(thread_refused(part)));
                continue;
            } catch (...) {
                part_failed(leading, std::current_exception());
                continue;
            }
            ++running;
            tasks.push_back(std::move(task));
        }
        if (!have_leading)
            throw std::runtime_error("\"parallel\" found no part that holds a qubit vertex (\"type\" 5).");
        // On a signal the tasks are told to stop, and every one is still waited for
        // before the interpreter's exception is raised.
        for (std::unique_ptr<part_task>& task : tasks) {
            settle(*task);
            try {
                part_outcome out = task->outcome.get();
                if (task->leading) {
                    probabilities = std::move(out.probabilities);
                    states = std::move(out.states);
                    leading_share = std::move(out.share);
                }
            } catch (...) {
                if (task->leading) leading_failure = std::current_exception();
            }
        }
        if (interruption) std::rethrow_exception(interruption);
        if (leading_failure) std::rethrow_exception(leading_failure);
    }

    int shots = 1024;
    if (options.contains("shots")) shots = options["shots"].cast<int>();
    std::set<int> mqubits;
    if (options.contains("mqubits")) {
        // Held by references of our own: an element's __index__ may empty the caller's list.
        const py::object values = options["mqubits"];
        veltor::in_stage("reading the options", [&] {
            for (const py::object& value : owned_items(values.ptr())) mqubits.insert(value.cast<int>());
        });
    }

    trace_phase("options");
    Result result;
    result.probabilities = pack_probabilities(probabilities, mqubits);
    probability_vector().swap(probabilities);  // half a state that nothing reads any more
    trace_phase("pack");
    result.states = std::move(states);
    result.shots = shots;
    trace_phase("result");
    return result;
}
