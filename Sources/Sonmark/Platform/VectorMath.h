#pragma once

#include <cstddef>

// Elementwise exponentials and a matrix-vector kernel on rows of floats, for the one-row
// operators that replace libtorch's tensor operations: a call costs about what the arithmetic
// does, where a tensor operation on a row of a few hundred values costs more in dispatch than in
// work. The exponentials are accurate to a few units in the last place; results below about 1e-38
// are not resolved (they come out as about 1e-38 or 0).
namespace sonmark::VectorMath {

// The sum of exp(values[i] - shift). For the denominator of a softmax, shift by the maximum.
float sumOfExponentials(const float* values, std::size_t count, float shift);

// The largest value; NaN when any value is NaN, -infinity when there are none.
float maximumOf(const float* values, std::size_t count);

// values[i] = 1 / (1 + exp(-values[i])).
void sigmoidInPlace(float* values, std::size_t count);

// values[i] = tanh(values[i]).
void tanhInPlace(float* values, std::size_t count);

// y[r] += Σ_k matrix[r · leading + k] · x[k] for r < rows, k < columns: single-threaded, so that
// a caller that splits the rows among its own threads can keep the rest of its work in the same
// parallel region.
void addMatrixTimesVector(const float* matrix, std::size_t rows, std::size_t columns, std::size_t leading,
                          const float* x, float* y);

// y[c] += Σ_r x[r] · matrix[r · leading + c] for c < columns, r < rows: a row vector times a
// matrix, or times a run of its columns. Single-threaded, as above.
void addVectorTimesMatrix(const float* x, const float* matrix, std::size_t rows, std::size_t columns,
                          std::size_t leading, float* y);

}  // namespace sonmark::VectorMath
