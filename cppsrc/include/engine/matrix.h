// Small dense matrix with value semantics (row-major rows), used for the gate and
// rotation matrices. Provided for double, int, float and std::complex<double>.
#pragma once

#include <cstdint>
#include <vector>

// The text thrown (as a const char*) by *, + and - when the operand shapes differ.
extern const char* const MATRIX_DIMENSION_ERROR;

template <class T>
class matrix {
public:
    // 0 x 0, no rows.
    matrix();
    // r rows of c zeros. Memory that cannot be had, a size no row list can hold
    // included, is std::bad_alloc (std::bad_array_new_length for such a size): no
    // matrix exists whose counts claim elements that are not there.
    matrix(unsigned long r, unsigned long c);
    // r x c taken row by row from values[0 .. r*c-1].
    matrix(unsigned long r, unsigned long c, const T* values);
    matrix(const matrix& other);
    matrix(matrix&& other) noexcept;
    ~matrix();

    // Deep copy (both matrices own their rows afterwards).
    matrix& operator=(const matrix& other);
    matrix& operator=(matrix&& other) noexcept;

    // Sets the shape to r x c. Rows beyond r are dropped, new rows are zeros, and
    // rows that stay are cut or zero-padded to c elements, so every row always
    // holds exactly colNum elements. On allocation failure it throws as matrix(r, c)
    // and the matrix stays as it was.
    void resize(unsigned long r, unsigned long c);

    unsigned long getRowNum() const { return rowNum; }
    unsigned long getColNum() const { return colNum; }

    // Row i itself (no bounds check): m[i][j] reads and writes element (i, j).
    std::vector<T>& operator[](unsigned long i) { return rows[i]; }
    // A copy of row i (no bounds check).
    std::vector<T> operator[](unsigned long i) const { return rows[i]; }

    // Each operation below makes its result with matrix(r, c), and so throws
    // std::bad_alloc where that cannot be made; the operands never change.

    // Matrix product; throws MATRIX_DIMENSION_ERROR unless colNum == b.rowNum.
    matrix operator*(const matrix& b) const;
    // Every element times s.
    matrix operator*(const T& s) const;
    // Element-wise sum and difference; throw MATRIX_DIMENSION_ERROR unless the shapes match.
    matrix operator+(const matrix& b) const;
    matrix operator-(const matrix& b) const;
    // Kronecker product: block (i, j) of the result is this(i, j) * b.
    matrix tensor(const matrix& b) const;
    // Transpose.
    matrix transform() const;

private:
    // r rows of c zeros, or std::bad_alloc.
    static std::vector<std::vector<T>> zero_rows(std::uint64_t r, std::uint64_t c);

    std::uint64_t rowNum;
    std::uint64_t colNum;
    std::vector<std::vector<T>> rows;
};

#include <complex>
extern template class matrix<double>;
extern template class matrix<int>;
extern template class matrix<float>;
extern template class matrix<std::complex<double>>;
