// NMR backend: execution entry point (placeholder until the runner lands).
#include "backends/nmr.h"

#include <stdexcept>

#if __has_include("backends/result.h")
#include "backends/result.h"

Result Nmr::execute(pybind11::capsule, pybind11::dict) {
    throw std::runtime_error("not implemented");
}
#endif

int Nmr::update_timelist(std::vector<int>&, std::initializer_list<int>) { return -1; }
std::set<int> Nmr::decompose(const igraph_t*) { return {}; }
int Nmr::translate(const igraph_t*, std::vector<Operation>&) { return 0; }
void Nmr::expand_caller(const igraph_t*, const char*, igraph_vector_t*, igraph_vector_t*,
                        std::vector<int>&, std::vector<Operation>&) {}
