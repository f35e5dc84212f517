// With VELTOR_TRACE_PHASES set, each phase of a call writes its wall time and the peak
// resident size reached during it to standard error, so that benchmarks can tell where
// time and memory go inside one call.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace veltor {

// The peak is per phase because the kernel's high-water mark is reset when a phase
// starts.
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

// The trace of the call running on this thread; workers have none.
inline thread_local phase_trace* active_trace = nullptr;

// Makes `t` the thread's trace for the life of the scope. A call made inside another
// (from a signal handler that runs during a simulation) has its own trace; the outer
// call's comes back when it ends.
class trace_scope {
public:
    explicit trace_scope(phase_trace* t) : previous_(active_trace) { active_trace = t; }
    ~trace_scope() { active_trace = previous_; }
    trace_scope(const trace_scope&) = delete;
    trace_scope& operator=(const trace_scope&) = delete;

private:
    phase_trace* previous_;
};

// Ends the phase `phase` of the thread's trace, if it has one.
inline void trace_phase(const char* phase) {
    if (active_trace != nullptr) active_trace->end(phase);
}

}  // namespace veltor
