// Dense matrix template bodies and its four instantiations.
#include "engine/matrix.h"

#include <complex>
#include <exception>
#include <iostream>
#include <utility>

const char* const MATRIX_DIMENSION_ERROR = "The dimensions of two matrix is not consistant.";

template <class T>
matrix<T>::matrix() : rowNum(0), colNum(0) {}

template <class T>
matrix<T>::matrix(unsigned long r, unsigned long c) : rowNum(r), colNum(c) {
    make_rows(r, c);
}

template <class T>
matrix<T>::matrix(unsigned long r, unsigned long c, const T* values) : rowNum(0), colNum(0) {
    resize(r, c);
    // After a failed allocation rowNum is 0, so nothing is written.
    for (std::uint64_t i = 0; i < rowNum; ++i)
        for (std::uint64_t j = 0; j < colNum; ++j) rows[i][j] = values[i * c + j];
}

template <class T>
matrix<T>::matrix(const matrix& other) : rowNum(other.rowNum), colNum(other.colNum) {
    rows.reserve(other.rows.size());
    for (std::uint64_t i = 0; i < rowNum; ++i) rows.push_back(other.rows[i]);
}

template <class T>
matrix<T>::matrix(matrix&& other) noexcept
    : rowNum(other.rowNum), colNum(other.colNum), rows(std::move(other.rows)) {
    other.rowNum = 0;
    other.colNum = 0;
    other.rows.clear();
}

template <class T>
matrix<T>::~matrix() = default;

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
void matrix<T>::make_rows(unsigned long r, unsigned long c) {
    rowNum = r;
    colNum = c;
    try {
        std::vector<std::vector<T>> fresh;
        fresh.reserve(r);
        for (std::uint64_t i = 0; i < r; ++i) fresh.emplace_back(c, T());
        rows.swap(fresh);
    } catch (const std::exception&) {
        std::cout << "Exception happend during make a new matrix" << std::endl;
        rows.clear();
        rowNum = 0;
        colNum = 0;
    }
}

template <class T>
void matrix<T>::resize(unsigned long r, unsigned long c) {
    if (rows.empty()) {
        make_rows(r, c);
        return;
    }
    // Keep the elements that stay; every row ends up exactly c long. Built aside so
    // that a failed allocation cannot leave rows of mixed lengths.
    try {
        std::vector<std::vector<T>> fresh;
        fresh.reserve(r);
        for (std::uint64_t i = 0; i < r; ++i) {
            if (i < rows.size()) {
                fresh.push_back(std::move(rows[i]));
                fresh.back().resize(c, T());
            } else {
                fresh.emplace_back(c, T());
            }
        }
        rows.swap(fresh);
        rowNum = r;
        colNum = c;
    } catch (const std::exception&) {
        std::cout << "Exception happend during make a new matrix" << std::endl;
        rows.clear();
        rowNum = 0;
        colNum = 0;
    }
}

template <class T>
matrix<T> matrix<T>::operator*(const matrix& b) const {
    if (colNum != b.getRowNum()) throw MATRIX_DIMENSION_ERROR;
    matrix result(rowNum, b.colNum);
    if (result.rowNum != rowNum) return result;  // could not be made
    for (std::uint64_t i = 0; i < rowNum; ++i) {
        for (std::uint64_t j = 0; j < b.colNum; ++j) {
            T sum = T();
            for (std::uint64_t k = 0; k < colNum; ++k) sum = sum + rows[i][k] * b.rows[k][j];
            result.rows[i][j] = sum;
        }
    }
    return result;
}

template <class T>
matrix<T> matrix<T>::operator*(const T& s) const {
    matrix result(rowNum, colNum);
    if (result.rowNum != rowNum) return result;
    for (std::uint64_t i = 0; i < rowNum; ++i)
        for (std::uint64_t j = 0; j < colNum; ++j) result.rows[i][j] = rows[i][j] * s;
    return result;
}

template <class T>
matrix<T> matrix<T>::operator+(const matrix& b) const {
    if (rowNum != b.rowNum || colNum != b.colNum) throw MATRIX_DIMENSION_ERROR;
    matrix result(rowNum, colNum);
    if (result.rowNum != rowNum) return result;
    for (std::uint64_t i = 0; i < rowNum; ++i)
        for (std::uint64_t j = 0; j < colNum; ++j) result.rows[i][j] = rows[i][j] + b.rows[i][j];
    return result;
}

template <class T>
matrix<T> matrix<T>::operator-(const matrix& b) const {
    if (rowNum != b.rowNum || colNum != b.colNum) throw MATRIX_DIMENSION_ERROR;
    matrix result(rowNum, colNum);
    if (result.rowNum != rowNum) return result;
    for (std::uint64_t i = 0; i < rowNum; ++i)
        for (std::uint64_t j = 0; j < colNum; ++j) result.rows[i][j] = rows[i][j] - b.rows[i][j];
    return result;
}

template <class T>
matrix<T> matrix<T>::tensor(const matrix& b) const {
    const std::uint64_t p = b.rowNum, q = b.colNum;
    // A shape whose element count wraps around cannot be made either.
    const std::uint64_t limit = ~std::uint64_t(0);
    if ((p != 0 && rowNum > limit / p) || (q != 0 && colNum > limit / q)) {
        std::cout << "Exception happend during make a new matrix" << std::endl;
        return matrix();
    }
    matrix result(rowNum * p, colNum * q);
    if (result.rowNum != rowNum * p || result.colNum != colNum * q) return result;
    for (std::uint64_t i = 0; i < rowNum; ++i)
        for (std::uint64_t j = 0; j < colNum; ++j)
            for (std::uint64_t k = 0; k < p; ++k)
                for (std::uint64_t l = 0; l < q; ++l)
                    result.rows[p * i + k][q * j + l] = rows[i][j] * b.rows[k][l];
    return result;
}

template <class T>
matrix<T> matrix<T>::transform() const {
    matrix result(colNum, rowNum);
    if (result.rowNum != colNum) return result;
    for (std::uint64_t i = 0; i < rowNum; ++i)
        for (std::uint64_t j = 0; j < colNum; ++j) result.rows[j][i] = rows[i][j];
    return result;
}

template class matrix<double>;
template class matrix<int>;
template class matrix<float>;
template class matrix<std::complex<double>>;
