// igraph failures as the graph readers raise them: out of memory is a std::bad_alloc
// (MemoryError in Python) carrying igraph's report, anything else a std::runtime_error;
// and the stages that name what a call was doing when memory ran out.
#include <gtest/gtest.h>

#include <igraph.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "backends/memory_stage.h"
#include "util/graph_attributes.h"

namespace {

// What `op` throws: its type, whether it is a std::bad_alloc, and its text.
struct thrown {
    // Stays false when op returns without throwing; every loop below asserts it true, so each row
    // must throw.
    bool any = false;
    bool bad_alloc = false;
    std::string type;
    std::string what;
};

// One row of a table: an operation, whether it must throw a std::bad_alloc, and the
// text it must carry (nullptr: any).
struct Case {
    // Shown by SCOPED_TRACE, so a failing row names itself.
    const char* name;
    // A plain function pointer, so the lambdas in the tables capture nothing; any text a row needs
    // must exist before the table is built.
    void (*op)();
    bool bad_alloc;
    const char* what;
};

// catch_from runs op and reports what it threw. The std::bad_alloc handler must come before the
// std::exception one, because std::bad_alloc derives from std::exception; in the other order the
// bad_alloc flag could never be set. Anything not derived from std::exception is not caught and
// ends the test.
template <class Op>
thrown catch_from(Op op) {
    thrown t;
    try {
        op();
    } catch (const std::bad_alloc& e) {
        // typeid of the caught reference names the dynamic type. That name is
        // implementation-defined, so it is only ever compared with another typeid(...).name(),
        // never with a literal.
        t = {true, true, typeid(e).name(), e.what()};
    } catch (const std::exception& e) {
        t = {true, false, typeid(e).name(), e.what()};
    }
    return t;
}

constexpr const char* kVectorReport = "Error at src/core/vector.c:146 : Cannot initialize vector. - Out of memory.";

TEST(GraphErrors, IgraphOutOfMemoryIsABadAllocWithItsReport) {
    const Case cases[] = {
        {"igraph's report of a failed allocation",
         [] {
             // igraph_error stores a report as igraph's handler would; check_graph_call with the
             // same code must then raise it as a std::bad_alloc carrying that text.
             igraph_error("Cannot initialize vector.", "src/core/vector.c", 146, IGRAPH_ENOMEM);
             check_graph_call(IGRAPH_ENOMEM);
         },
         true, kVectorReport},
        {"only the first report of an unwinding failure counts",
         [] {
             igraph_error("Cannot initialize vector.", "src/core/vector.c", 146, IGRAPH_ENOMEM);
             // A second report, with an empty reason, as igraph files while it unwinds; the
             // expected text is still the first report.
             igraph_error("", "src/graph/type_indexededgelist.c", 1071, IGRAPH_ENOMEM);
             check_graph_call(IGRAPH_ENOMEM);
         },
         true, kVectorReport},
        {"out of memory that igraph did not report", [] { check_graph_call(IGRAPH_ENOMEM); }, true,
         "Error at igraph:0 :  - Out of memory."},
        {"a report left from another failure is not taken for it",
         [] {
             // The stored report has another code, so the ENOMEM check must not borrow it: the
             // expected text falls back to "igraph:0" with an empty reason.
             igraph_error("Invalid vertex ID", "src/graph/type_indexededgelist.c", 1071, IGRAPH_EINVVID);
             check_graph_call(IGRAPH_ENOMEM);
         },
         true, "Error at igraph:0 :  - Out of memory."},
        {"our own check of an igraph call that ran out of memory",
         [] {
             igraph_error("Cannot reserve space for vector.", "src/core/vector.c", 475, IGRAPH_ENOMEM);
             // Given an empty text, VELTOR_GRAPH_FAIL must take the report igraph stored for the
             // same code.
             VELTOR_GRAPH_FAIL("", IGRAPH_ENOMEM);
         },
         true, "Error at src/core/vector.c:475 : Cannot reserve space for vector. - Out of memory."},
        {"named by the stage it passes through",
         [] {
             // in_stage puts "out of memory while <stage>: " in front of the report.
             veltor::in_stage("reading the circuit graph", [] {
                 igraph_error("Cannot initialize vector.", "src/core/vector.c", 146, IGRAPH_ENOMEM);
                 check_graph_call(IGRAPH_ENOMEM);
             });
         },
         true,
         "out of memory while reading the circuit graph: Error at src/core/vector.c:146 : Cannot initialize "
         "vector. - Out of memory."},
        // Not about memory: the runtime_error they always were.
        {"igraph's report of another failure",
         [] {
             // Not out of memory: a std::runtime_error with the same layout, where the code's own
             // text happens to equal the reason.
             igraph_error("Invalid vertex ID", "src/graph/type_indexededgelist.c", 1071, IGRAPH_EINVVID);
             check_graph_call(IGRAPH_EINVVID);
         },
         false, "Error at src/graph/type_indexededgelist.c:1071 : Invalid vertex ID - Invalid vertex ID."},
        {"our own check of another failure", [] { VELTOR_GRAPH_FAIL("No such attribute", IGRAPH_EINVAL); }, false,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row runs inside its own graph_session, made before its op and ended after its
        // checks.
        graph_session session;
        const thrown t = catch_from(c.op);
        // An ASSERT inside the loop returns from the whole test, so the first row that throws
        // nothing stops the rows after it.
        ASSERT_TRUE(t.any);
        EXPECT_EQ(t.bad_alloc, c.bad_alloc) << t.type << ": " << t.what;
        if (c.what != nullptr) {
            EXPECT_EQ(t.what, c.what);
        }
        // typeid compares the exact dynamic type, so a class derived from std::runtime_error would
        // fail these rows.
        if (!c.bad_alloc) {
            EXPECT_EQ(t.type, typeid(std::runtime_error).name());
        }
    }
}

TEST(GraphErrors, RealIgraphFailureKeepsItsReport) {
    // A cyclic graph that our own libigraph refuses to sort: the report comes from
    // igraph through the handler.
    graph_session session;
    igraph_t ring;
    // Arguments: three vertices, directed, not mutual, circular, so the edges 0→1→2→0 form a
    // directed cycle and no topological order exists.
    ASSERT_EQ(igraph_ring(&ring, 3, IGRAPH_DIRECTED, false, true), IGRAPH_SUCCESS);
    igraph_vector_int_t order;
    ASSERT_EQ(igraph_vector_int_init(&order, 0), IGRAPH_SUCCESS);
    // The code is checked only after the call returns. catch_from always returns because it
    // catches, so the vector and the graph are destroyed either way.
    const igraph_error_t code = igraph_topological_sorting(&ring, &order, IGRAPH_OUT);
    const thrown t = catch_from([code] { check_graph_call(code); });
    igraph_vector_int_destroy(&order);
    igraph_destroy(&ring);
    EXPECT_FALSE(t.bad_alloc);
    // A substring check, since the file and line in igraph's report depend on the igraph build.
    EXPECT_NE(t.what.find("The graph has cycles"), std::string::npos) << t.what;
}

TEST(GraphErrors, LongReportIsCutShortNotOverrun) {
    graph_session session;
    // 2000 characters: the expected prefix ending in "xxx" shows the reason is copied, and the
    // size bound below shows it is cut short.
    const std::string reason(2000, 'x');
    igraph_error(reason.c_str(), "src/core/vector.c", 146, IGRAPH_ENOMEM);
    const thrown t = catch_from([] { veltor::in_stage("reading the circuit graph", [] { check_graph_call(IGRAPH_ENOMEM); }); });
    EXPECT_TRUE(t.bad_alloc);
    // rfind(text, 0) can only match at position 0, so comparing the result with 0 is a starts-with
    // test.
    EXPECT_EQ(t.what.rfind("out of memory while reading the circuit graph: Error at src/core/vector.c:146 : xxx", 0), 0u)
        << t.what;
    EXPECT_LT(t.what.size(), 1000u);
}

TEST(MemoryStage, NamesOnlyWhatSaysNothing) {
    // The expected text is computed before the table because the row's op cannot capture. The
    // string lives until the test ends, so the c_str() stored in the row stays valid through the
    // loop.
    const std::string shortage = veltor::memory_exhausted("a state of 30 qubits", 16, 8).what();
    const Case cases[] = {
        {"a plain std::bad_alloc", [] { veltor::in_stage("building the circuit", [] { throw std::bad_alloc(); }); },
         true, "out of memory while building the circuit"},
        {"a std::bad_array_new_length",
         [] { veltor::in_stage("building the circuit", [] { throw std::bad_array_new_length(); }); }, true,
         "out of memory while building the circuit"},
        {"the innermost stage names it",
         [] {
             // With nested stages, only the innermost one names the shortage; the outer stage must
             // not wrap it a second time.
             veltor::in_stage("running the call",
                              [] { veltor::in_stage("packing the outcome probabilities", [] { throw std::bad_alloc(); }); });
         },
         true, "out of memory while packing the outcome probabilities"},
        {"a named shortage goes on unchanged",
         [] {
             // An exception that already names its shortage passes through the stage with its text
             // unchanged.
             veltor::in_stage("running the call", [] { throw veltor::memory_exhausted("a state of 30 qubits", 16, 8); });
         },
         true, shortage.c_str()},
        {"other errors go on unchanged",
         [] { veltor::in_stage("building the circuit", [] { throw std::runtime_error("Qubit 3 has been measured."); }); },
         false, "Qubit 3 has been measured."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const thrown t = catch_from(c.op);
        ASSERT_TRUE(t.any);
        EXPECT_EQ(t.bad_alloc, c.bad_alloc);
        // Every row here gives a text, so it is always compared.
        EXPECT_EQ(t.what, c.what);
    }
    // in_stage hands back the lambda's result: 42 by value, and for a reference-returning lambda
    // the very object, shown by the equal addresses.
    EXPECT_EQ(veltor::in_stage("reading the options", [] { return 42; }), 42);
    int value = 7;
    int& same = veltor::in_stage("reading the options", [&]() -> int& { return value; });
    EXPECT_EQ(&same, &value);
}

}  // namespace
