// Throughput of the gate kernels and the measurement projection against the
// machine's in-place floor (one read+write pass over a state of the same size),
// on one thread and on all threads, plus a whole circuit through the state manager.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "engine/cpu_features.h"
#include "engine/gates.h"
#include "engine/parallel.h"
#include "engine/state_vector.h"

#if __has_include("engine/state_manager.h")
#include "engine/circuit.h"
#include "engine/circuit_unit.h"
#include "engine/gate_unit.h"
#include "engine/state_manager.h"
#define VELTOR_BENCH_STATE_MANAGER 1
#endif

namespace {

// One state per size, made once: first touch of 1 GiB would otherwise dominate.
state_vector& shared_state(unsigned long qubits) {
    static std::map<unsigned long, std::unique_ptr<state_vector>> states;
    auto& slot = states[qubits];
    if (!slot) {
        slot.reset(new state_vector(make_zero_state(std::size_t(1) << qubits)));
        // Equal amplitudes: H, the rotations and the floor's scaling keep them
        // finite and away from subnormal values however often they run.
        double* d = reinterpret_cast<double*>(slot->data());
        veltor::parallel_for(2 * slot->size(), [d](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) d[i] = 0.5;
        });
    }
    return *slot;
}

int thread_count(const benchmark::State& st) {
    return st.range(1) == 0 ? omp_get_num_procs() : static_cast<int>(st.range(1));
}

template <class Apply>
void run_kernel(benchmark::State& st, Apply apply) {
    const unsigned long n = static_cast<unsigned long>(st.range(0));
    const int threads = thread_count(st);
    omp_set_num_threads(threads);
    state_vector& s = shared_state(n);
    for (auto _ : st) {
        apply(s, n);
        benchmark::ClobberMemory();
    }
    // 16 bytes per amplitude for every one-qubit gate application.
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * 16 * (int64_t(1) << n));
    st.counters["threads"] = threads;
}

// The floor: every amplitude multiplied by a real scalar, in place, with the widest
// vectors the kernels may use, so that it measures memory and not arithmetic.
void scale_range(double* d, std::size_t b, std::size_t e, double scale) {
    for (std::size_t i = b; i < e; ++i) d[i] *= scale;
}
__attribute__((target("avx512f,prefer-vector-width=512"))) void scale_range_wide(
    double* d, std::size_t b, std::size_t e, double scale) {
    for (std::size_t i = b; i < e; ++i) d[i] *= scale;
}

void BM_Floor(benchmark::State& st) {
    double scale = 1.0;
    benchmark::DoNotOptimize(scale);
    const bool wide = veltor::wide_vectors_enabled();
    run_kernel(st, [scale, wide](state_vector& s, unsigned long) {
        double* d = reinterpret_cast<double*>(s.data());
        veltor::parallel_for(s.size(), [d, scale, wide](std::size_t b, std::size_t e) {
            if (wide)
                scale_range_wide(d, 2 * b, 2 * e, scale);
            else
                scale_range(d, 2 * b, 2 * e, scale);
        });
    });
}

void BM_H(benchmark::State& st) {
    run_kernel(st, [](state_vector& s, unsigned long n) { gates::executeGateH(s, n / 2); });
}
void BM_H_bit0(benchmark::State& st) {
    run_kernel(st, [](state_vector& s, unsigned long) { gates::executeGateH(s, 0); });
}
void BM_X(benchmark::State& st) {
    run_kernel(st, [](state_vector& s, unsigned long n) { gates::executeGateX(s, n / 2); });
}
void BM_Rz(benchmark::State& st) {
    run_kernel(st, [](state_vector& s, unsigned long n) { gates::executeGateZr(s, n / 2, 33.0); });
}
void BM_P(benchmark::State& st) {
    run_kernel(st, [](state_vector& s, unsigned long n) { gates::executeGateP(s, n / 2, 33.0); });
}
void BM_CNOT(benchmark::State& st) {
    run_kernel(st, [](state_vector& s, unsigned long n) {
        gates::executeGateCNOT(s, n / 2, n / 2 - 3);
    });
}
void BM_CCX(benchmark::State& st) {
    run_kernel(st, [](state_vector& s, unsigned long n) {
        gates::executeGateCCX(s, n / 2, 1, n - 2);
    });
}
// Keeps outcome 0: after the first run the zeroed half stays zero, and the kernel
// writes it again all the same.
void BM_Measure(benchmark::State& st) {
    run_kernel(st, [](state_vector& s, unsigned long n) {
        gates::executeGateMeasure(s, n / 2, true);
    });
}

void sizes_and_threads(benchmark::internal::Benchmark* b) {
    for (int n : {16, 20, 24, 26})
        for (int threads : {1, 0})  // 0: all threads
            b->Args({n, threads});
    b->ArgNames({"n", "threads"})->MinTime(0.2)->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Floor)->Apply(sizes_and_threads);
BENCHMARK(BM_H)->Apply(sizes_and_threads);
BENCHMARK(BM_H_bit0)->Apply(sizes_and_threads);
BENCHMARK(BM_X)->Apply(sizes_and_threads);
BENCHMARK(BM_Rz)->Apply(sizes_and_threads);
BENCHMARK(BM_P)->Apply(sizes_and_threads);
BENCHMARK(BM_CNOT)->Apply(sizes_and_threads);
BENCHMARK(BM_CCX)->Apply(sizes_and_threads);
BENCHMARK(BM_Measure)->Apply(sizes_and_threads);

#ifdef VELTOR_BENCH_STATE_MANAGER
// A 24-qubit circuit of 200 gates (H, Rz, T, X and CNOT on neighbours), layered so
// that every layer covers every qubit, identity gates filling the gaps.
circuit make_circuit(unsigned long qubits, int gate_count) {
    std::vector<circuit_unit> layers;
    std::uint64_t x = 12345;
    auto next = [&x](std::uint64_t bound) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        return (x >> 33) % bound;
    };
    int placed = 0;
    while (placed < gate_count) {
        std::vector<gate_unit> layer;
        for (unsigned long q = 0; q < qubits;) {
            const std::uint64_t pick = placed < gate_count ? next(6) : 5;
            if (pick == 4 && q + 1 < qubits) {
                layer.emplace_back("CNOT", q, q + 1);
                q += 2;
                ++placed;
                continue;
            }
            switch (pick) {
                case 0: layer.emplace_back("H", q); ++placed; break;
                case 1: layer.emplace_back("Rz", q, 10.0 + static_cast<double>(q)); ++placed; break;
                case 2: layer.emplace_back("T", q); ++placed; break;
                case 3: layer.emplace_back("X", q); ++placed; break;
                default: layer.emplace_back("I", q); break;
            }
            ++q;
        }
        layers.emplace_back(layer);
    }
    return circuit(layers, 0);
}

void BM_StateManager24(benchmark::State& st) {
    const int threads = thread_count(st);
    omp_set_num_threads(threads);
    const circuit c = make_circuit(24, 200);
    state_manager manager;
    for (auto _ : st) {
        manager.execute_inplace(c);
        benchmark::ClobberMemory();
    }
    st.counters["threads"] = threads;
}
BENCHMARK(BM_StateManager24)
    ->Args({24, 1})
    ->Args({24, 0})
    ->ArgNames({"n", "threads"})
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
