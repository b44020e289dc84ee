#pragma once

#include <cstddef>

// Elementwise exponentials on rows of floats, for the one-row operators that replace libtorch's
// tensor operations: a call costs about what the arithmetic does, where a tensor operation on a
// row of a few hundred values costs more in dispatch than in work. Accurate to a few units in the
// last place; results below about 1e-38 are not resolved (they come out as about 1e-38 or 0).
namespace sonmark::VectorMath {

// The sum of exp(values[i] - shift). For the denominator of a softmax, shift by the maximum.
float sumOfExponentials(const float* values, std::size_t count, float shift);

// The largest value; NaN when any value is NaN, -infinity when there are none.
float maximumOf(const float* values, std::size_t count);

// values[i] = 1 / (1 + exp(-values[i])).
void sigmoidInPlace(float* values, std::size_t count);

// values[i] = tanh(values[i]).
void tanhInPlace(float* values, std::size_t count);

}  // namespace sonmark::VectorMath
