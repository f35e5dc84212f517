// Dense matrix template: shapes, element access, arithmetic, shape errors and the
// behaviour when memory for the rows cannot be had.
#include <gtest/gtest.h>

#include <complex>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <string>

#include "engine/matrix.h"
#include "failing_allocation.h"

namespace {

using cplx = std::complex<double>;

template <class T>
void expect_rows(const matrix<T>& m, const std::vector<std::vector<T>>& want) {
    // ASSERT_EQ inside this void helper returns only from the helper, so a wrong row count skips
    // the row checks but the calling test keeps running and is still marked failed.
    ASSERT_EQ(m.getRowNum(), want.size());
    for (unsigned long i = 0; i < want.size(); ++i) {
        // Checking every row's length against getColNum catches ragged rows that an element
        // comparison alone would miss.
        ASSERT_EQ(m[i].size(), m.getColNum()) << "row " << i;
        EXPECT_EQ(m[i], want[i]) << "row " << i;
    }
}

// Runs op and returns the C string it throws, or "" when it throws nothing.
template <class Op>
std::string thrown_text(Op op) {
    // Only a thrown const char* is caught; any other exception type leaves this helper and fails
    // the test, and the empty result when nothing is thrown never equals kDimensionError.
    try {
        op();
    } catch (const char* text) {
        return text;
    }
    return "";
}

const std::string kDimensionError = "The dimensions of two matrix is not consistant.";

TEST(Matrix, ConstructorsGiveTheirShapes) {
    matrix<double> empty;
    EXPECT_EQ(empty.getRowNum(), 0u);
    EXPECT_EQ(empty.getColNum(), 0u);

    matrix<double> zeros(2, 3);
    EXPECT_EQ(zeros.getColNum(), 3u);
    expect_rows(zeros, {{0, 0, 0}, {0, 0, 0}});

    // With zero rows the column count of 5 is still kept.
    matrix<int> wide(0, 5);
    EXPECT_EQ(wide.getRowNum(), 0u);
    EXPECT_EQ(wide.getColNum(), 5u);

    const int values[] = {1, 2, 3, 4, 5, 6};
    // The values are read row by row, so the same six values form two rows of three or three rows
    // of two.
    expect_rows(matrix<int>(2, 3, values), {{1, 2, 3}, {4, 5, 6}});
    expect_rows(matrix<int>(3, 2, values), {{1, 2}, {3, 4}, {5, 6}});

    matrix<double> copy(empty);
    EXPECT_EQ(copy.getRowNum(), 0u);
    // Transposing a 0 x 0 matrix gives 0 x 0, not a swapped shape with rows.
    EXPECT_EQ(empty.transform().getRowNum(), 0u);
    EXPECT_EQ(empty.transform().getColNum(), 0u);
}

TEST(Matrix, CopiesAreDeepAndConstAccessGivesACopy) {
    const double values[] = {1, 2, 3, 4};
    matrix<double> a(2, 2, values);
    matrix<double> copy(a);
    copy[0][0] = 9;
    EXPECT_EQ(a[0][0], 1);

    matrix<double> assigned;
    assigned = a;
    assigned[1][1] = 7;
    EXPECT_EQ(a[1][1], 4);
    expect_rows(assigned, {{1, 2}, {3, 7}});

    const matrix<double>& view = a;
    // Through a const reference, operator[] gives a row by value, so editing it leaves a
    // unchanged; the non-const operator[] gives the stored row.
    std::vector<double> row = view[1];
    row[0] = 42;
    EXPECT_EQ(a[1][0], 3);
    a[1][0] = 42;  // the non-const access writes through
    EXPECT_EQ(view[1][0], 42);

    // Self-assignment must not clear the rows before copying from them.
    a = a;  // self-assignment keeps the elements
    expect_rows(a, {{1, 2}, {42, 4}});
}

TEST(Matrix, ResizeOfAnEmptyMatrixAndOfOneWithRows) {
    matrix<int> m;
    m.resize(2, 2);
    expect_rows(m, {{0, 0}, {0, 0}});

    const int values[] = {1, 2, 3, 4, 5, 6};
    matrix<int> grown(2, 3, values);
    // Rows that stay keep their values, and cells beyond the old width or below the old last row
    // are zero.
    grown.resize(3, 4);  // rows that stay are padded to the new width
    EXPECT_EQ(grown.getColNum(), 4u);
    expect_rows(grown, {{1, 2, 3, 0}, {4, 5, 6, 0}, {0, 0, 0, 0}});

    matrix<int> shrunk(2, 3, values);
    shrunk.resize(1, 2);  // and cut to a narrower one
    expect_rows(shrunk, {{1, 2}});
}

TEST(Matrix, ProductSumDifferenceAndScalar) {
    const double a_values[] = {1, 2, 3, 4, 5, 6};     // 2 x 3
    const double b_values[] = {7, 8, 9, 10, 11, 12};  // 3 x 2
    matrix<double> a(2, 3, a_values), b(3, 2, b_values);
    // Worked entry: row (1, 2, 3) of a times column (7, 9, 11) of b is 7 + 18 + 33 = 58.
    expect_rows(a * b, {{58, 64}, {139, 154}});
    expect_rows(b * a, {{39, 54, 69}, {49, 68, 87}, {59, 82, 105}});

    matrix<double> c(2, 3, b_values);
    expect_rows(a + c, {{8, 10, 12}, {14, 16, 18}});
    expect_rows(c - a, {{6, 6, 6}, {6, 6, 6}});
    expect_rows(a * 2.0, {{2, 4, 6}, {8, 10, 12}});
    expect_rows(a, {{1, 2, 3}, {4, 5, 6}});  // operands unchanged

    const int ints[] = {7, -3};
    // (7, -3) times (7, -3) as a column is 49 + 9 = 58.
    expect_rows(matrix<int>(1, 2, ints) * matrix<int>(2, 1, ints), {{58}});
    const float f[] = {0.5f, 0.25f};
    expect_rows(matrix<float>(1, 2, f) * 4.0f, {{2.0f, 1.0f}});
}

TEST(Matrix, ComplexProductUsesComplexArithmetic) {
    const cplx a_values[] = {{0, 1}, {1, 0}};  // 1 x 2
    const cplx b_values[] = {{0, 1}, {2, 3}};  // 2 x 1
    matrix<cplx> p = matrix<cplx>(1, 2, a_values) * matrix<cplx>(2, 1, b_values);
    // i * i + 1 * (2 + 3i) = -1 + 2 + 3i, which needs complex multiplication rather than separate
    // real and imaginary parts.
    expect_rows(p, {{cplx(-1, 0) + cplx(2, 3)}});
}

TEST(Matrix, MismatchedShapesThrowTheDimensionText) {
    matrix<double> a(2, 3), b(2, 3), square(2, 2);
    // a has 3 columns but b has only 2 rows, so the product is refused even though the shapes
    // match.
    EXPECT_EQ(thrown_text([&] { (void)(a * b); }), kDimensionError);
    EXPECT_EQ(thrown_text([&] { (void)(square + a); }), kDimensionError);
    EXPECT_EQ(thrown_text([&] { (void)(square - a); }), kDimensionError);
    EXPECT_EQ(thrown_text([&] { (void)(matrix<int>(3, 2) + matrix<int>(2, 2)); }), kDimensionError);
    EXPECT_EQ(thrown_text([&] { (void)(matrix<cplx>(1, 2) * matrix<cplx>(1, 2)); }),
              kDimensionError);
    EXPECT_EQ(std::string(MATRIX_DIMENSION_ERROR), kDimensionError);
}

TEST(Matrix, TensorProductIsTheBlockMatrix) {
    const cplx id[] = {1, 0, 0, 1};
    const cplx x[] = {0, 1, 1, 0};
    // I (x) X puts X in the diagonal blocks and zero blocks elsewhere.
    matrix<cplx> t = matrix<cplx>(2, 2, id).tensor(matrix<cplx>(2, 2, x));
    expect_rows(t, {{0, 1, 0, 0}, {1, 0, 0, 0}, {0, 0, 0, 1}, {0, 0, 1, 0}});

    // [[a, b], [c, d]] (x) B = [[aB, bB], [cB, dB]], B not square
    const int a_values[] = {1, 2, 3, 4};
    const int b_values[] = {1, 10, 100};
    expect_rows(matrix<int>(2, 2, a_values).tensor(matrix<int>(1, 3, b_values)),
                {{1, 10, 100, 2, 20, 200}, {3, 30, 300, 4, 40, 400}});

    const int two[] = {2};
    expect_rows(matrix<int>(1, 1, two).tensor(matrix<int>(1, 3, b_values)), {{2, 20, 200}});

    // An empty left factor gives 0 x 0 rather than 0 rows by 2 columns.
    matrix<int> empty_result = matrix<int>().tensor(matrix<int>(2, 2, a_values));
    EXPECT_EQ(empty_result.getRowNum(), 0u);
    EXPECT_EQ(empty_result.getColNum(), 0u);
}

TEST(Matrix, TransposeSwapsIndexes) {
    const float values[] = {1, 2, 3, 4, 5, 6};
    matrix<float> m(2, 3, values);
    matrix<float> t = m.transform();
    expect_rows(t, {{1, 4}, {2, 5}, {3, 6}});
}

// Sizes that no row list can hold are memory that cannot be had: std::bad_alloc,
// nothing printed, and a matrix being resized keeps what it held.
TEST(Matrix, RowsThatCannotBeMadeThrowBadAlloc) {
    // Half the largest unsigned long, taken as either dimension, needs more bytes than can be
    // addressed, so the failure comes from the size itself and not from the machine running short.
    const unsigned long huge = std::numeric_limits<unsigned long>::max() / 2;
    struct Case {
        unsigned long rows, cols;
    };
    // Capture must be ended by GetCapturedStdout at the end of the test, which also checks that
    // nothing was printed.
    testing::internal::CaptureStdout();
    for (const Case& c : {Case{huge, 1}, Case{1, huge}}) {
        EXPECT_THROW(matrix<double>(c.rows, c.cols), std::bad_alloc);
        const double values[] = {1, 2, 3, 4};
        matrix<double> resized(2, 2, values);
        EXPECT_THROW(resized.resize(c.rows, c.cols), std::bad_alloc);
        // A refused resize must leave both the shape and the values untouched.
        expect_rows(resized, {{1, 2}, {3, 4}});
    }
    // A tensor product whose column count would wrap around.
    const matrix<int> no_rows(0, huge);
    // The column count would be huge * 4, which is beyond the unsigned long range even though
    // no_rows has zero rows.
    EXPECT_THROW(no_rows.tensor(matrix<int>(1, 4)), std::bad_alloc);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Memory running out at any allocation of any operation: std::bad_alloc reaches the
// caller, nothing is printed, and the matrix operated on holds what it held.
TEST(Matrix, AFailedAllocationThrowsAndLeavesTheMatrixAsItWas) {
    const int values[] = {1, 2, 3, 4, 5, 6};
    const std::vector<std::vector<int>> original = {{1, 2, 3}, {4, 5, 6}};
    const matrix<int> other(2, 3, values), other_transposed(3, 2, values);
    struct Case {
        const char* name;
        std::function<void(matrix<int>&)> op;
    };
    const Case cases[] = {
        {"zeros", [](matrix<int>&) { matrix<int> m(3, 4); }},
        {"from values", [&](matrix<int>&) { matrix<int> m(2, 3, values); }},
        {"copy", [](matrix<int>& m) { matrix<int> copy(m); }},
        {"assignment", [&](matrix<int>& m) { m = other_transposed; }},
        {"wider resize", [](matrix<int>& m) { m.resize(3, 4); }},
        {"narrower resize", [](matrix<int>& m) { m.resize(1, 2); }},
        {"product", [&](matrix<int>& m) { (void)(m * other_transposed); }},
        {"scalar product", [](matrix<int>& m) { (void)(m * 3); }},
        {"sum", [&](matrix<int>& m) { (void)(m + other); }},
        {"difference", [&](matrix<int>& m) { (void)(m - other); }},
        {"tensor product", [&](matrix<int>& m) { (void)m.tensor(other); }},
        {"transpose", [](matrix<int>& m) { (void)m.transform(); }},
        {"const row", [](matrix<int>& m) { (void)static_cast<const matrix<int>&>(m)[1]; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new matrix for each case, so one case's changes cannot carry into the next.
        matrix<int> m(2, 3, values);
        long failures = 0;
        testing::internal::CaptureStdout();
        // The op is run with one allocation after another made to fail; the test expects the
        // callback once per allocation counted and at least one allocation, so every op listed
        // must allocate.
        const long allocations = failing_allocation::fail_each_allocation(
            [&] { c.op(m); },
            [&](long) {
                ++failures;
                // Checked right after each failed attempt: m must still be the 2 x 3 original,
                // even for assignment from a 3 x 2 matrix or a resize.
                expect_rows(m, original);
                EXPECT_EQ(m.getColNum(), 3u);
            });
        // Nothing may be printed on any of the failures.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_GT(allocations, 0);
        EXPECT_EQ(failures, allocations);
    }
}

}  // namespace
