// Dense matrix template bodies and its four instantiations.
#include "engine/matrix.h"

#include <algorithm>
#include <complex>
#include <new>
#include <utility>

// Thrown as a bare const char* by the product, sum and difference operators when shapes disagree,
// so a catch for std::exception will not see it; callers must catch const char*.
const char* const MATRIX_DIMENSION_ERROR = "The dimensions of two matrix is not consistant.";

template <class T>
matrix<T>::matrix() : rowNum(0), colNum(0) {}

template <class T>
matrix<T>::matrix(unsigned long r, unsigned long c) : rowNum(r), colNum(c), rows(zero_rows(r, c)) {}

// Reads values in row-major order and needs at least r*c of them: for r=2, c=3, element (1,2)
// comes from values[1*3+2] = values[5].
template <class T>
matrix<T>::matrix(unsigned long r, unsigned long c, const T* values) : matrix(r, c) {
    for (std::uint64_t i = 0; i < rowNum; ++i)
        for (std::uint64_t j = 0; j < colNum; ++j) rows[i][j] = values[i * c + j];
}

// Copies row by row, so the new matrix owns its own rows.
template <class T>
matrix<T>::matrix(const matrix& other) : rowNum(other.rowNum), colNum(other.colNum) {
    rows.reserve(other.rows.size());
    for (std::uint64_t i = 0; i < rowNum; ++i) rows.push_back(other.rows[i]);
}

// Leaves the source as an empty 0x0 matrix, so its later use or destruction sees a consistent
// shape.
template <class T>
matrix<T>::matrix(matrix&& other) noexcept
    : rowNum(other.rowNum), colNum(other.colNum), rows(std::move(other.rows)) {
    other.rowNum = 0;
    other.colNum = 0;
    other.rows.clear();
}

template <class T>
matrix<T>::~matrix() = default;

// Builds the full copy before touching *this and then moves it in, so a copy that throws leaves
// this matrix unchanged.
template <class T>
matrix<T>& matrix<T>::operator=(const matrix& other) {
    if (this != &other) {
        matrix copy(other);
        *this = std::move(copy);
    }
    return *this;
}

template <class T>
matrix<T>& matrix<T>::operator=(matrix&& other) noexcept {
    if (this != &other) {
        rowNum = other.rowNum;
        colNum = other.colNum;
        rows = std::move(other.rows);
        other.rowNum = 0;
        other.colNum = 0;
        other.rows.clear();
    }
    return *this;
}

template <class T>
std::vector<std::vector<T>> matrix<T>::zero_rows(std::uint64_t r, std::uint64_t c) {
    // A shape no row list can hold is memory that cannot be had, like any other
    // (std::vector would say std::length_error, which callers would not take for it).
    // Without rows, any column count is allowed.
    std::vector<std::vector<T>> fresh;
    if (r > fresh.max_size() || (r > 0 && c > std::vector<T>().max_size())) throw std::bad_array_new_length();
    fresh.reserve(r);
    // Each row is filled with T(), which is zero for the arithmetic and complex element types
    // instantiated below.
    for (std::uint64_t i = 0; i < r; ++i) fresh.emplace_back(c, T());
    return fresh;
}

template <class T>
void matrix<T>::resize(unsigned long r, unsigned long c) {
    // Built aside from copies, so that a failed allocation leaves the matrix as it was;
    // every row ends up exactly c long.
    std::vector<std::vector<T>> fresh = zero_rows(r, c);
    // Only the overlapping top-left block survives: resizing 3x3 to 2x4 keeps rows 0 and 1 with
    // their first 3 entries, zeroes column 3, and drops row 2.
    const std::uint64_t kept = std::min<std::uint64_t>(r, rows.size());
    for (std::uint64_t i = 0; i < kept; ++i)
        std::copy_n(rows[i].begin(), std::min<std::uint64_t>(c, rows[i].size()), fresh[i].begin());
    // Every allocation is done before this swap, so the shape fields change only once nothing more
    // can throw.
    rows.swap(fresh);
    rowNum = r;
    colNum = c;
}

template <class T>
matrix<T> matrix<T>::operator*(const matrix& b) const {
    // Inner sizes must match; a 2x3 times a 3x4 gives a 2x4 whose entries each sum 3 products.
    if (colNum != b.getRowNum()) throw MATRIX_DIMENSION_ERROR;
    matrix result(rowNum, b.colNum);
    for (std::uint64_t i = 0; i < rowNum; ++i) {
        for (std::uint64_t j = 0; j < b.colNum; ++j) {
            T sum = T();
            // Written with + and * only, so one body serves all four element types.
            for (std::uint64_t k = 0; k < colNum; ++k) sum = sum + rows[i][k] * b.rows[k][j];
            result.rows[i][j] = sum;
        }
    }
    return result;
}

// Multiplies each entry on the right by s, which matters only for element types whose product does
// not commute.
template <class T>
matrix<T> matrix<T>::operator*(const T& s) const {
    matrix result(rowNum, colNum);
    for (std::uint64_t i = 0; i < rowNum; ++i)
        for (std::uint64_t j = 0; j < colNum; ++j) result.rows[i][j] = rows[i][j] * s;
    return result;
}

template <class T>
matrix<T> matrix<T>::operator+(const matrix& b) const {
    if (rowNum != b.rowNum || colNum != b.colNum) throw MATRIX_DIMENSION_ERROR;
    matrix result(rowNum, colNum);
    for (std::uint64_t i = 0; i < rowNum; ++i)
        for (std::uint64_t j = 0; j < colNum; ++j) result.rows[i][j] = rows[i][j] + b.rows[i][j];
    return result;
}

template <class T>
matrix<T> matrix<T>::operator-(const matrix& b) const {
    if (rowNum != b.rowNum || colNum != b.colNum) throw MATRIX_DIMENSION_ERROR;
    matrix result(rowNum, colNum);
    for (std::uint64_t i = 0; i < rowNum; ++i)
        for (std::uint64_t j = 0; j < colNum; ++j) result.rows[i][j] = rows[i][j] - b.rows[i][j];
    return result;
}

template <class T>
matrix<T> matrix<T>::tensor(const matrix& b) const {
    const std::uint64_t p = b.rowNum, q = b.colNum;
    // A shape whose counts wrap around cannot be made either.
    const std::uint64_t limit = ~std::uint64_t(0);
    if ((p != 0 && rowNum > limit / p) || (q != 0 && colNum > limit / q)) throw std::bad_array_new_length();
    // Kronecker product: entry (i,j) of this matrix scales a full copy of b placed at rows p*i..
    // and columns q*j..; with two 2x2 inputs, this(1,0)*b(0,1) lands at (2,1).
    matrix result(rowNum * p, colNum * q);
    for (std::uint64_t i = 0; i < rowNum; ++i)
        for (std::uint64_t j = 0; j < colNum; ++j)
            for (std::uint64_t k = 0; k < p; ++k)
                for (std::uint64_t l = 0; l < q; ++l)
                    result.rows[p * i + k][q * j + l] = rows[i][j] * b.rows[k][l];
    return result;
}

template <class T>
matrix<T> matrix<T>::transform() const {
    // Returns the transpose, of shape colNum x rowNum, with entry (i,j) moved to (j,i).
    matrix result(colNum, rowNum);
    for (std::uint64_t i = 0; i < rowNum; ++i)
        for (std::uint64_t j = 0; j < colNum; ++j) result.rows[j][i] = rows[i][j];
    return result;
}

// The template bodies live only in this file, so these four element types are the only ones that
// link.
template class matrix<double>;
template class matrix<int>;
template class matrix<float>;
template class matrix<std::complex<double>>;
