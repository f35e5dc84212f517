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
    // r rows of c zeros. If the rows cannot be made (memory exhausted or a size no
    // row list can hold) the line "Exception happend during make a new matrix" is
    // printed and the matrix is left empty (0 x 0): the counts never claim
    // elements that are not there.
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
    // holds exactly colNum elements. On allocation failure: as matrix(r, c).
    void resize(unsigned long r, unsigned long c);

    unsigned long getRowNum() const { return rowNum; }
    unsigned long getColNum() const { return colNum; }

    // Row i itself (no bounds check): m[i][j] reads and writes element (i, j).
    std::vector<T>& operator[](unsigned long i) { return rows[i]; }
    // A copy of row i (no bounds check).
    std::vector<T> operator[](unsigned long i) const { return rows[i]; }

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
    // Makes rowNum x colNum zeros in place of whatever rows exist; on failure
    // prints the line and leaves the matrix 0 x 0.
    void make_rows(unsigned long r, unsigned long c);

    std::uint64_t rowNum;
    std::uint64_t colNum;
    std::vector<std::vector<T>> rows;
};

#include <complex>
extern template class matrix<double>;
extern template class matrix<int>;
extern template class matrix<float>;
extern template class matrix<std::complex<double>>;
