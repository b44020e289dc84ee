#include <gtest/gtest.h>
// First: under clang, ATen's List.h needs IValue complete before another libtorch header includes it.
#include <ATen/core/ivalue.h>
#include <torch/torch.h>

#include <vector>

#include "Sonmark/Platform/ModelRuntime/Kernels/OneDnnLinear.h"
#include "Sonmark/Platform/ModelRuntime/Threads/IntraOpThreads.h"
#include "Sonmark/Platform/ModelRuntime/Threads/OpenMPTeam.h"

using namespace sonmark;

namespace {

double relativeError(const at::Tensor& actual, const at::Tensor& expected) {
  return (actual - expected).abs().max().item<double>() / std::max(1e-12, expected.abs().max().item<double>());
}

}  // namespace

// Rows of any count and rank, with and without a bias, at one thread and at teams: the same as
// libtorch's linear up to rounding, from one packed weight. A team takes the last two in tiles,
// the last in slices of at most 512 rows, on no more threads than the free cores (a team larger
// than the machine among them).
TEST(OneDnnLinearTest, PackedWeightsComputeTheLinearLayer) {
  torch::manual_seed(7);
  struct Case {
    std::vector<int64_t> input;
    int64_t outputs;
    bool bias;
  };
  const Case cases[] = {{{3, 5}, 7, true},   {{1, 188, 64}, 96, true}, {{2, 3, 64}, 96, false},
                        {{1, 64}, 96, true}, {{0, 64}, 96, true},      {{300, 33}, 17, false},
                        {{102, 256}, 200, false}, {{5000, 64}, 96, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.size() * 1000 + c.outputs);
    const int64_t inputs = c.input.back();
    const at::Tensor weight = torch::randn({c.outputs, inputs});
    const at::Tensor bias = torch::randn({c.outputs});
    const at::Tensor packed = OneDnnLinear::pack(weight, c.bias);
    ASSERT_TRUE(packed.defined());
    const at::Tensor input = torch::randn(c.input);
    const at::Tensor expected = at::linear(input, weight, c.bias ? bias : at::Tensor());
    for (const int threads : {1, 2, 4, availableCores() + 2}) {
      SCOPED_TRACE(threads);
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

// Each epilogue, alone and together, as the separate operations compute it, at one thread and at
// a team; a residual that is not shaped as the output is refused. The team takes the product in
// tiles: slices of 25 and 26 rows against blocks of columns, the last of them short.
TEST(OneDnnLinearTest, EpiloguesMatchTheSeparateOperations) {
  torch::manual_seed(8);
  const at::Tensor weight = torch::randn({200, 256});
  const at::Tensor bias = torch::randn({200});
  const at::Tensor packed = OneDnnLinear::pack(weight, true);
  const at::Tensor input = torch::randn({2, 51, 256});
  const at::Tensor residual = torch::randn({2, 51, 200});
  const at::Tensor linear = at::linear(input, weight, bias);
  using OneDnnLinear::Activation;
  struct Case {
    Activation activation;
    float scale;
    bool residual;
    at::Tensor expected;
  };
  const Case cases[] = {{Activation::relu, 1.0f, false, at::relu(linear)},
                        {Activation::silu, 1.0f, false, at::silu(linear)},
                        {Activation::none, 0.5f, false, linear * 0.5},
                        {Activation::none, 1.0f, true, residual + linear},
                        {Activation::relu, -0.25f, true, residual + at::relu(linear) * -0.25},
                        {Activation::silu, 0.5f, true, residual + at::silu(linear) * 0.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.activation)) + " " + std::to_string(c.scale) + " " +
                 std::to_string(c.residual));
    const OneDnnLinear::Epilogue epilogue{c.activation, c.scale, c.residual ? &residual : nullptr};
    for (const int threads : {1, 4}) {
      const int team = omp_get_max_threads();
      omp_set_num_threads(threads);
      const at::Tensor actual = OneDnnLinear::run(input, packed, &bias, 200, 256, epilogue);
      omp_set_num_threads(team);
      EXPECT_LE(relativeError(actual, c.expected), 1e-5);
    }
  }
  const at::Tensor broadcast = torch::randn({200});
  EXPECT_THROW(OneDnnLinear::run(input, packed, &bias, 200, 256, {Activation::none, 1.0f, &broadcast}), c10::Error);
}

// Products of two activations of every rank taken, strided, transposed and with the right
// operand's batch broadcast, scaled or not; operands oneDNN is not given yield nothing.
TEST(OneDnnLinearTest, ActivationProductsMatchMatmul) {
  torch::manual_seed(9);
  const at::Tensor packedRows = torch::randn({1, 20, 3 * 16});
  const at::Tensor q = packedRows.slice(2, 0, 16);  // rows strided as a projection's chunks are
  const at::Tensor k = packedRows.slice(2, 16, 32);
  const at::Tensor heads = torch::randn({1, 3, 20, 8});
  struct Case {
    const char* name;
    at::Tensor left;
    at::Tensor right;
    float scale;
  };
  const Case cases[] = {
      {"matrices", torch::randn({20, 16}), torch::randn({16, 12}), 1.0f},
      {"strided and transposed, batch of one", q, k.transpose(1, 2), 0.25f},
      {"batched", torch::randn({3, 20, 16}), torch::randn({3, 16, 5}), 1.0f},
      {"heads", heads, heads.transpose(-1, -2), 0.125f},
      {"broadcast right batch", torch::randn({2, 3, 20, 16}), torch::randn({1, 1, 16, 7}), 2.0f},
      {"expanded right batch", torch::randn({3, 20, 16}), torch::randn({1, 16, 7}).expand({3, 16, 7}), 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const at::Tensor expected = at::matmul(c.left, c.right) * c.scale;
    for (const int threads : {1, 4}) {
      const int team = omp_get_max_threads();
      omp_set_num_threads(threads);
      const auto actual = OneDnnLinear::multiply(c.left, c.right, c.scale);
      omp_set_num_threads(team);
      ASSERT_TRUE(actual.has_value() || c.right.stride(0) == 0);  // oneDNN may refuse a stride of 0
      if (!actual) continue;
      ASSERT_EQ(actual->sizes(), expected.sizes());
      EXPECT_LE(relativeError(*actual, expected), 1e-5);
    }
  }
  const at::Tensor a = torch::randn({3, 4, 5});
  EXPECT_FALSE(OneDnnLinear::multiply(a.to(at::kDouble), torch::randn({3, 5, 2}).to(at::kDouble)).has_value());
  EXPECT_FALSE(OneDnnLinear::multiply(a, torch::randn({2, 5, 2})).has_value());  // batches that differ
  EXPECT_FALSE(OneDnnLinear::multiply(a, torch::randn({5, 2})).has_value());     // ranks that differ
  EXPECT_FALSE(OneDnnLinear::multiply(a, torch::randn({3, 4, 2})).has_value());  // inner sizes that differ
}
