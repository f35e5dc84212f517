// Throughput of the gate kernels and the measurement projection against the
// machine's in-place floor (one read+write pass over a state of the same size),
// on one thread and on all threads, plus a whole circuit through the state manager.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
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
    if (!slot) slot.reset(new state_vector(make_zero_state(std::size_t(1) << qubits)));
    return *slot;
}

// Every benchmark starts from the same normal, non-zero values, so that no kernel
// runs on what an earlier one left behind: arithmetic on subnormal numbers takes
// microcode assists and would be timed instead of the kernel. The values repeat
// with a prime period (1021 doubles), so the two amplitudes of any pair differ.
void fill_normal(state_vector& s) {
    double* d = reinterpret_cast<double*>(s.data());
    veltor::parallel_for(2 * s.size(), [d](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) d[i] = 0.25 + static_cast<double>(i % 1021) / 2048.0;
    });
}

// Counts the doubles of the state that are subnormal, infinite or NaN: exponent
// field all zeros with a non-zero fraction, or all ones.
std::size_t count_abnormal(const state_vector& s) {
    const std::uint64_t* u = reinterpret_cast<const std::uint64_t*>(s.data());
    std::atomic<std::size_t> bad{0};
    veltor::parallel_for(2 * s.size(), [u, &bad](std::size_t b, std::size_t e) {
        std::size_t local = 0;
        for (std::size_t i = b; i < e; ++i) {
            const std::uint64_t exponent = (u[i] >> 52) & 0x7ff;
            local += exponent == 0x7ff || (exponent == 0 && (u[i] << 1) != 0);
        }
        bad.fetch_add(local, std::memory_order_relaxed);
    });
    return bad.load();
}

// Set when a run left abnormal numbers; main then exits with status 1.
bool g_abnormal_state = false;

int thread_count(const benchmark::State& st) {
    return st.range(1) == 0 ? omp_get_num_procs() : static_cast<int>(st.range(1));
}

template <class Apply>
void run_kernel(benchmark::State& st, Apply apply) {
    const unsigned long n = static_cast<unsigned long>(st.range(0));
    const int threads = thread_count(st);
    omp_set_num_threads(threads);
    state_vector& s = shared_state(n);
    fill_normal(s);
    for (auto _ : st) {
        apply(s, n);
        benchmark::ClobberMemory();
    }
    if (const std::size_t bad = count_abnormal(s)) {
        const std::string what = std::to_string(bad) +
                                 " subnormal or non-finite doubles in the state after the run";
        std::fprintf(stderr, "n=%lu threads=%d: %s\n", n, threads, what.c_str());
        st.SkipWithError(what.c_str());
        g_abnormal_state = true;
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
#if defined(__clang__)
__attribute__((target("avx512f"), min_vector_width(512)))
#else
__attribute__((target("avx512f,prefer-vector-width=512")))
#endif
void scale_range_wide(double* d, std::size_t b, std::size_t e, double scale) {
    for (std::size_t i = b; i < e; ++i) d[i] *= scale;
}

// The factor 1 comes from a volatile read, so the compiler can neither drop the
// multiplication nor assume anything about the value; it leaves every bit as it was.
volatile double g_unit_scale = 1.0;

void BM_Floor(benchmark::State& st) {
    const double scale = g_unit_scale;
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
void BM_P_bit2(benchmark::State& st) {
    run_kernel(st, [](state_vector& s, unsigned long) { gates::executeGateP(s, 2, 33.0); });
}
void BM_Z_bit2(benchmark::State& st) {
    run_kernel(st, [](state_vector& s, unsigned long) { gates::executeGateZ(s, 2); });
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
// Controlled gates at low positions (an operand on bits 0-2, where the amplitude
// groups lie inside one cache line), at middle ones and at the top.
void BM_CNOT_t0(benchmark::State& st) {
    run_kernel(st, [](state_vector& s, unsigned long n) { gates::executeGateCNOT(s, n / 2, 0); });
}
void BM_CNOT_c0(benchmark::State& st) {
    run_kernel(st, [](state_vector& s, unsigned long n) { gates::executeGateCNOT(s, 0, n / 2); });
}
void BM_CNOT_c1t2(benchmark::State& st) {
    run_kernel(st, [](state_vector& s, unsigned long) { gates::executeGateCNOT(s, 1, 2); });
}
void BM_CNOT_c2t1(benchmark::State& st) {
    run_kernel(st, [](state_vector& s, unsigned long) { gates::executeGateCNOT(s, 2, 1); });
}
void BM_CNOT_high(benchmark::State& st) {
    run_kernel(st, [](state_vector& s, unsigned long n) { gates::executeGateCNOT(s, n - 1, n - 2); });
}
void BM_CCX_012(benchmark::State& st) {
    run_kernel(st, [](state_vector& s, unsigned long) { gates::executeGateCCX(s, 0, 1, 2); });
}
void BM_CCX_t0(benchmark::State& st) {
    run_kernel(st, [](state_vector& s, unsigned long n) { gates::executeGateCCX(s, n / 2, n - 2, 0); });
}
void BM_CCX_mid(benchmark::State& st) {
    run_kernel(st, [](state_vector& s, unsigned long n) {
        gates::executeGateCCX(s, n / 2, n / 2 - 3, n / 2 - 6);
    });
}
void BM_YCON_c0(benchmark::State& st) {
    run_kernel(st, [](state_vector& s, unsigned long n) { gates::executeGateYCON(s, 0, n / 2); });
}
void BM_ZCON_01(benchmark::State& st) {
    run_kernel(st, [](state_vector& s, unsigned long) { gates::executeGateZCON(s, 0, 1); });
}
// Keeps outcome 0: after the first run the zeroed half stays zero, and the kernel
// writes it again all the same.
void BM_Measure(benchmark::State& st) {
    run_kernel(st, [](state_vector& s, unsigned long n) {
        gates::executeGateMeasure(s, n / 2, true);
    });
}

// Registered size by size and thread count by thread count, the floor first and
// again halfway, so that each kernel is measured shortly after a floor: on a shared
// machine the available bandwidth drifts, and ratios taken minutes apart would
// show the drift.
void register_kernel_benchmarks() {
    const std::pair<const char*, void (*)(benchmark::State&)> kernels[] = {
        {"Floor", BM_Floor},         {"H", BM_H},
        {"H_bit0", BM_H_bit0},       {"X", BM_X},
        {"Rz", BM_Rz},               {"P", BM_P},
        {"P_bit2", BM_P_bit2},       {"Z_bit2", BM_Z_bit2},
        {"CNOT", BM_CNOT},           {"CCX", BM_CCX},
        {"Measure", BM_Measure},     {"Floor", BM_Floor},
        {"CNOT_t0", BM_CNOT_t0},     {"CNOT_c0", BM_CNOT_c0},
        {"CNOT_c1t2", BM_CNOT_c1t2}, {"CNOT_c2t1", BM_CNOT_c2t1},
        {"CNOT_high", BM_CNOT_high}, {"CCX_012", BM_CCX_012},
        {"CCX_t0", BM_CCX_t0},       {"CCX_mid", BM_CCX_mid},
        {"YCON_c0", BM_YCON_c0},     {"ZCON_01", BM_ZCON_01},
    };
    for (int n : {16, 20, 24, 26})
        for (int threads : {1, 0})  // 0: all threads
            for (const auto& kernel : kernels)
                benchmark::RegisterBenchmark(kernel.first, kernel.second)
                    ->Args({n, threads})
                    ->ArgNames({"n", "threads"})
                    ->MinTime(0.2)
                    ->UseRealTime()
                    ->Unit(benchmark::kMillisecond);
}

// A fresh zero state: allocation plus the first touch of every page, which the
// parallel fill spreads over the threads.
void BM_MakeZeroState(benchmark::State& st) {
    const unsigned long n = static_cast<unsigned long>(st.range(0));
    const int threads = thread_count(st);
    omp_set_num_threads(threads);
    for (auto _ : st) {
        state_vector s = make_zero_state(std::size_t(1) << n);
        benchmark::DoNotOptimize(s.data());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * 16 * (int64_t(1) << n));
    st.counters["threads"] = threads;
}
BENCHMARK(BM_MakeZeroState)
    ->Args({24, 1})
    ->Args({24, 0})
    ->Args({26, 1})
    ->Args({26, 0})
    ->ArgNames({"n", "threads"})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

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

// --baseline: the kernels without their AVX-512 loops, as on a CPU that lacks them.
int main(int argc, char** argv) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--baseline")
            veltor::set_wide_vectors(false);
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    register_kernel_benchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_abnormal_state) {
        std::fprintf(stderr, "FAILED: a kernel left subnormal or non-finite numbers in its state\n");
        return 1;
    }
    return 0;
}
