/*
 * Checks that placeWeightsOnHugePages moves a module's large weights without changing what the
 * module computes. A small projection model runs before and after the move, frozen and unfrozen,
 * and the outputs have to match exactly. A second call then finds nothing left to move, and a
 * higher size threshold leaves the weights where they are.
 */
#include <gtest/gtest.h>
// First: under clang, ATen's List.h needs IValue complete before another libtorch header includes it.
#include <ATen/core/ivalue.h>
#include <torch/script.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "Sonmark/Platform/ModelRuntime/Memory/WeightPages.h"
#include "Support/Fixtures/FixtureModels.h"

using namespace sonmark;
using namespace sonmark::testing;

namespace {

// Two projections of 3 MiB and 1 MiB, the first also read through a view, beside a small bias.
FixtureModel projectionModel() {
  torch::manual_seed(2);
  FixtureModel model;
  model.name = "Projection";
  model.parameters = {{"w", torch::randn({768, 1024})}, {"b", torch::randn({768})}, {"w2", torch::randn({256, 1024})}};
  model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    x = inputs["x"]
    return {"y": torch.linear(x, self.w, self.b), "head": torch.linear(x, self.w[:4], self.b[:4]),
            "z": torch.matmul(x, self.w2.t())}
)";
  return model;
}

c10::Dict<std::string, at::Tensor> inputs() {
  c10::Dict<std::string, at::Tensor> dict;
  dict.insert("x", torch::randn({3, 1024}));
  return dict;
}

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::uintptr_t address(const at::Tensor& tensor) { return reinterpret_cast<std::uintptr_t>(tensor.data_ptr()); }

TEST(WeightPagesTest, LargeWeightsMoveOnceAndKeepTheirValues) {
  if (!hugePagesAvailable()) GTEST_SKIP() << "transparent huge pages are off here";
  const auto input = inputs();
  struct Case {
    const char* name;
    bool frozen;
  };
  for (const Case& c : {Case{"frozen", true}, Case{"unfrozen", false}}) {
    SCOPED_TRACE(c.name);
    // Built afresh: a module shares its weights with the fixture's tensors.
    torch::jit::Module module = buildModule(projectionModel());
    module.eval();
    if (c.frozen) module = torch::jit::freeze(module);
    c10::InferenceMode guard;
    const auto before = module.forward({input}).toGenericDict();
    // Freezing turns the attributes into constants of the graph, so only the unfrozen module can
    // be asked for their addresses.
    const std::uintptr_t small = c.frozen ? 0 : address(module.attr("b").toTensor());

    // w and w2 are moved; b, at 768 floats or 3072 bytes, is not.
    EXPECT_EQ(placeWeightsOnHugePages(module), 2);
    if (!c.frozen) {
      const std::uintptr_t first = address(module.attr("w").toTensor());
      const std::uintptr_t second = address(module.attr("w2").toTensor());
      // The weights may lie in either order, so the lower address is the one that has to start a 2
      // MiB page. The other follows at least 1 MiB later, the size of the smaller weight.
      EXPECT_EQ(std::min(first, second) % kHugePage, 0u);
      EXPECT_GE(std::max(first, second) - std::min(first, second), std::size_t{1} << 20);
      EXPECT_EQ(address(module.attr("b").toTensor()), small);
    }
    const auto after = module.forward({input}).toGenericDict();
    for (const char* name : {"y", "head", "z"}) {
      // Exact equality, without a tolerance: moving a weight copies its bytes.
      EXPECT_TRUE(torch::equal(after.at(name).toTensor(), before.at(name).toTensor())) << name;
    }
    // A second form sharing these weights finds them placed.
    EXPECT_EQ(placeWeightsOnHugePages(module), 0);
  }
}

TEST(WeightPagesTest, SmallWeightsStay) {
  torch::jit::Module module = buildModule(projectionModel());
  const std::uintptr_t weight = address(module.attr("w").toTensor());
  // With the threshold at 4 MiB even w, at 3 MiB, is too small to move.
  EXPECT_EQ(placeWeightsOnHugePages(module, std::size_t{4} << 20), 0);
  EXPECT_EQ(address(module.attr("w").toTensor()), weight);
}

}  // namespace
