/*
 * Compares a packed-weight linear layer with libtorch's own linear on random tensors. A weight is
 * packed first, then run with the layer sizes passed in again, and non-empty results must agree
 * within a relative error of 1e-5. Bad arguments show up in two ways: packing answers with an
 * undefined tensor, while running throws c10::Error.
 */
#include <gtest/gtest.h>
#include <omp.h>
#include <torch/torch.h>

#include <vector>

#include "Sonmark/Platform/OneDnnLinear.h"

using namespace sonmark;

namespace {

// Largest absolute difference over the largest expected magnitude, with a 1e-12 floor against
// division by zero. Both tensors must be non-empty, because max() without a dimension throws on an
// empty one.
double relativeError(const at::Tensor& actual, const at::Tensor& expected) {
  return (actual - expected).abs().max().item<double>() / std::max(1e-12, expected.abs().max().item<double>());
}

}  // namespace

// Rows of any count and rank, with and without a bias, at one thread and at a team: the same as
// libtorch's linear up to rounding, from one packed weight.
TEST(OneDnnLinearTest, PackedWeightsComputeTheLinearLayer) {
  torch::manual_seed(7);
  struct Case {
    std::vector<int64_t> input;
    int64_t outputs;
    bool bias;
  };
  const Case cases[] = {{{3, 5}, 7, true},   {{1, 188, 64}, 96, true}, {{2, 3, 64}, 96, false},
                        {{1, 64}, 96, true}, {{0, 64}, 96, true},      {{300, 33}, 17, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.size() * 1000 + c.outputs);
    const int64_t inputs = c.input.back();
    const at::Tensor weight = torch::randn({c.outputs, inputs});
    const at::Tensor bias = torch::randn({c.outputs});
    const at::Tensor packed = OneDnnLinear::pack(weight, c.bias);
    ASSERT_TRUE(packed.defined());
    const at::Tensor input = torch::randn(c.input);
    const at::Tensor expected = at::linear(input, weight, c.bias ? bias : at::Tensor());
    for (const int threads : {1, 4}) {
      // The previous limit is restored before the assertions, since a failing ASSERT returns at
      // once and would leave later tests with the changed team size.
      const int team = omp_get_max_threads();
      omp_set_num_threads(threads);
      const at::Tensor actual = OneDnnLinear::run(input, packed, c.bias ? &bias : nullptr, c.outputs, inputs);
      omp_set_num_threads(team);
      ASSERT_EQ(actual.sizes(), expected.sizes());
      if (expected.numel() > 0) {
        EXPECT_LE(relativeError(actual, expected), 1e-5);
      }
    }
  }
}

TEST(OneDnnLinearTest, StridedInputsAndMismatchedArguments) {
  const at::Tensor weight = torch::randn({8, 16});
  const at::Tensor packed = OneDnnLinear::pack(weight, false);
  const at::Tensor wide = torch::randn({4, 32});
  // Columns 0, 2, up to 30 make 16, the packed input count, so the shape is valid and only the
  // stride is unusual.
  const at::Tensor strided = wide.slice(1, 0, 32, 2);  // every other column: not contiguous
  EXPECT_LE(relativeError(OneDnnLinear::run(strided, packed, nullptr, 8, 16), at::linear(strided, weight)), 1e-5);

  EXPECT_THROW(OneDnnLinear::run(torch::randn({4, 12}), packed, nullptr, 8, 16), c10::Error);  // other inputs
  const at::Tensor shortBias = torch::randn({7});
  EXPECT_THROW(OneDnnLinear::run(torch::randn({4, 16}), packed, &shortBias, 8, 16), c10::Error);
  EXPECT_THROW(OneDnnLinear::run(torch::randn({4, 16}).to(at::kDouble), packed, nullptr, 8, 16), c10::Error);
  EXPECT_THROW(OneDnnLinear::run(torch::randn({4, 16}), packed.slice(0, 0, 64), nullptr, 8, 16), c10::Error);
  EXPECT_FALSE(OneDnnLinear::pack(torch::randn({8, 16}).to(at::kDouble), false).defined());
  EXPECT_FALSE(OneDnnLinear::pack(torch::randn({16}), false).defined());
}
