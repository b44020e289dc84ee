/*
 * Runs one-unit lstm, gru and rnn ops, written out as MIL text, through load and prediction, and
 * compares the outputs with values worked out by hand or by a small reference step. Helpers turn
 * weights and initial states into const statements, a test adds the op's own statement, and
 * expectCases builds the program, loads it, feeds it x and checks the named outputs. The op text
 * refers to the constants by name, so the helper calls and that text must agree on the names. The
 * last test stops at the load, which must refuse unsupported variants with a message naming the
 * parameter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <exception>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Sonmark/Platform/ModelRuntime/MLModel.h"
#include "Support/CoreML/MLProgramFixtures.h"
#include "Support/ExpectError.h"
#include "Support/Fixtures/FixtureModels.h"

namespace sonmark {
namespace {

using testing::floatArray;
using testing::floatValues;
using testing::loadMILProgram;
using testing::milFunction;
using testing::predict;

// With ln 3 the activations come out as short fractions: sigmoid(ln 3) = 3/4, sigmoid(-ln 3) =
// 1/4, tanh(ln 3) = (9 - 1)/(9 + 1) = 0.8. It has to stay above kForward, whose initialiser reads
// it, since these objects are initialised in the order they are defined.
const float kLog3 = std::log(3.0f);

float sigmoid(float x) { return 1 / (1 + std::exp(-x)); }

// A const of one hidden unit and one input: `values` per gate, in the order given.
std::string gates(const std::string& name, const std::vector<float>& values, bool matrix = true) {
  // Two values give tensor<fp32, [2, 1]> with the literal [[a], [b]] as a matrix, and tensor<fp32,
  // [2]> with [a, b] as a bias.
  std::string type = "tensor<fp32, [" + std::to_string(values.size()) + (matrix ? ", 1]>" : "]>");
  std::string literal;
  for (const float value : values) {
    char number[32];
    // Nine significant digits bring a float back unchanged from text, so the program computes with
    // the same ln 3 as the expected values do.
    std::snprintf(number, sizeof number, "%.9g", value);
    if (!literal.empty()) literal += ", ";
    literal += matrix ? std::string("[") + number + "]" : std::string(number);
  }
  return type + " " + name + " = const()[name = string(\"" + name + "\"), val = " + type + "([" + literal + "])];";
}

// The shape is [1, n] for a batch of one; n is 2 for a bidirectional op, the forward value first.
// std::to_string keeps six decimals, which is exact for the 0.5, 1, 2 and -1 used here but would
// round a value such as ln 3.
std::string state(const std::string& name, const std::vector<float>& values) {
  std::string literal;
  for (const float value : values) literal += (literal.empty() ? "" : ", ") + std::to_string(value);
  const std::string type = "tensor<fp32, [1, " + std::to_string(values.size()) + "]>";
  return type + " " + name + " = const()[name = string(\"" + name + "\"), val = " + type + "([[" + literal + "]])];";
}

// One LSTM cell of one unit, its weights in MIL's gate order: input, forget, output, cell.
struct Cell {
  // step reads entries 0 to 3 of each vector without a check, so all three need four values.
  std::vector<float> input, recurrent, bias;
  // The suffix keeps the names apart when two cells go into one program: an empty one gives wi, wh
  // and b, while "_r" gives wi_r, wh_r and b_r.
  std::vector<std::string> constants(const std::string& suffix) const {
    return {gates("wi" + suffix, input), gates("wh" + suffix, recurrent), gates("b" + suffix, bias, false)};
  }
  // The step as MIL defines it.
  void step(float x, float& h, float& c) const {
    // h is read through the reference, so all four gates see the previous h as long as step
    // assigns h last. The new c has to come before it, because the new h is taken from the new c.
    const auto pre = [&](int gate) { return input[gate] * x + recurrent[gate] * h + bias[gate]; };
    c = sigmoid(pre(1)) * c + sigmoid(pre(0)) * std::tanh(pre(3));
    h = sigmoid(pre(2)) * std::tanh(c);
  }
};

// Pre-activations at x = h = 1: input -ln 3 (0.25), forget 0 (0.5), output ln 3 (0.75), cell
// ln 3 / 2 (tanh 0.5); the recurrent weights and the bias cancel, so that a gate taken from
// another place shows.
const Cell kForward{{-kLog3, 0, kLog3, kLog3 / 2}, {0.5f, -0.5f, 1, 0}, {-0.5f, 0.5f, -1, 0}};
// At x = -1 and h = 0.5, its first step in the bidirectional case, the pre-activations are 0, 1.5,
// -0.75 and -3.25: four different values, so swapped gates change the result.
const Cell kBackward{{0.5f, -1, 0.25f, 2}, {1, 0.5f, -2, -0.5f}, {0, 0.25f, 0.5f, -1}};

// x [s, 1, 1]; the outputs by name against values worked out by hand.
struct RecurrentCase {
  const char* what;
  std::vector<float> x;
  std::vector<std::string> body;  // the const statements, then the op's
  // The keys become the program's output list, in the map's name order, so an output left out here
  // is not asked of the program either.
  std::map<std::string, std::vector<float>> expected;
  std::string opset = "ios18";
};

void expectCases(const std::vector<RecurrentCase>& cases) {
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    std::string outputs;
    for (const auto& [name, values] : row.expected) outputs += (outputs.empty() ? "" : ", ") + name;
    const std::vector<int64_t> shape{static_cast<int64_t>(row.x.size()), 1, 1};
    // An exception is recorded as a failure of its own row, and the loop goes on with the next
    // one.
    try {
      const auto model = loadMILProgram(
          milFunction("tensor<fp32, [" + std::to_string(row.x.size()) + ", 1, 1]> x", row.body, outputs, row.opset));
      const auto results = predict(*model, {{"x", floatArray(shape, row.x)}});
      for (const auto& [name, expected] : row.expected) {
        const auto values = floatValues(*results.at(name));
        // A wrong size returns from expectCases and skips the rows that follow; without the check
        // the loop below could read past the end of expected.
        ASSERT_EQ(values.size(), expected.size()) << name;
        for (std::size_t i = 0; i < values.size(); ++i) EXPECT_NEAR(values[i], expected[i], 1e-5) << name << " " << i;
      }
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
  }
}

// first is taken by value, so a weight list shared by several cases stays as it was.
std::vector<std::string> joined(std::vector<std::string> first, const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

TEST(MLProgramRecurrentTest, LstmTakesMILsGateOrder) {
  const auto forward = joined(kForward.constants(""), {state("h0", {1}), state("c0", {2})});
  // Two steps of x = 1 then -1.
  float h = 1, c = 2;
  kForward.step(1, h, c);
  // The next step overwrites h, and the sequence output needs the value after x[0] as well.
  const float h1 = h;
  kForward.step(-1, h, c);
  // The backward half from h0 = 0.5, c0 = -1 over x[1], then x[0].
  float hb = 0.5f, cb = -1;
  kBackward.step(-1, hb, cb);
  const float hb1 = hb;
  kBackward.step(1, hb, cb);
  // The call is left open so that each case can append its own parameters and the closing bracket.
  const std::string lstm = "lstm(x = x, weight_ih = wi, weight_hh = wh, bias = b, initial_h = h0, initial_c = c0";
  // With both directions o is [2, 1, 2]: for each step the forward value, then the backward one.
  // The backward cell starts at x[1], so its first result hb1 belongs to the last step and its
  // final state hb to the first, which gives {h1, hb, h, hb1}. The reverse case is fed {-1, 1}, so
  // that reading from the end meets 1 and then -1 and must reach the h and c of the forward run.
  expectCases({
      {"one step: c = 0.5·2 + 0.25·0.5, h = 0.75·tanh(c)",
       {1},
       joined(forward, {"tensor<fp32, [1, 1, 1]> o, tensor<fp32, [1, 1]> h, tensor<fp32, [1, 1]> c = " + lstm +
                        ", output_sequence = bool(true));"}),
       {{"o", {0.75f * std::tanh(1.125f)}}, {"h", {0.75f * std::tanh(1.125f)}}, {"c", {1.125f}}}},
      {"output_sequence false gives the last state",
       {1, -1},
       joined(forward, {"tensor<fp32, [1, 1, 1]> o, tensor<fp32, [1, 1]> h, tensor<fp32, [1, 1]> c = " + lstm + ");"}),
       {{"o", {h}}, {"h", {h}}, {"c", {c}}}},
      {"bidirectional: the _back half runs from the end, its outputs in input order",
       {1, -1},
       joined(joined(kForward.constants(""), kBackward.constants("_r")),
              {state("h0", {1, 0.5f}), state("c0", {2, -1}),
               "tensor<fp32, [2, 1, 2]> o, tensor<fp32, [1, 2]> h, tensor<fp32, [1, 2]> c = " + lstm +
                   ", weight_ih_back = wi_r, weight_hh_back = wh_r, bias_back = b_r, direction = "
                   "string(\"bidirectional\"), output_sequence = bool(true));"}),
       {{"o", {h1, hb, h, hb1}}, {"h", {h, hb}}, {"c", {c, cb}}}},
      {"reverse without output_sequence: the state after x[0]",
       {-1, 1},
       joined(kForward.constants(""),
              {state("h0", {1}), state("c0", {2}),
               "tensor<fp32, [1, 1, 1]> o, tensor<fp32, [1, 1]> h, tensor<fp32, [1, 1]> c = " + lstm +
                   ", direction = string(\"reverse\"));"}),
       {{"h", {h}}, {"c", {c}}, {"o", {h}}}},
  });
}

// MIL's gru orders its gates reset, output, update. At x = h0 = 1 the reset gate is 0.5, the
// update gate 0.75, and the output gate's products are 0 (input), ln 3 (hidden) and ln 3 (bias).
TEST(MLProgramRecurrentTest, GruResetsBeforeOrAfterTheProduct) {
  const std::vector<std::string> weights{gates("wi", {1, 0, kLog3}), gates("wh", {-1, kLog3, 0}),
                                         gates("b", {0, kLog3, 0}, false), state("h0", {1})};
  const std::string gru = "gru(x = x, weight_ih = wi, weight_hh = wh, bias = b, initial_h = h0";
  // The reference for the default order, where r scales h before the hidden weight is applied. z
  // keeps the old h and 1 - z lets in the new value; x acts through the two gates alone, as the
  // output gate's input weight is 0.
  const auto step = [](float x, float h) {
    const float r = sigmoid(x - h);
    const float z = sigmoid(kLog3 * x);
    return (1 - z) * std::tanh(kLog3 + kLog3 * r * h) + z * h;
  };
  const float second = step(1, step(1, 1));
  // The order of the reset shows clearly in the results: h is 0.25·13/14 + 0.75, about 0.982, when
  // r scales h alone, and 0.25·0.8 + 0.75 = 0.95 when it scales the product and the bias together.
  expectCases({
      {"before: tanh(ln 3 + ln 3·0.5·1) = 13/14",
       {1},
       joined(weights, {"tensor<fp32, [1, 1, 1]> o, tensor<fp32, [1, 1]> h = " + gru + ");"}),
       {{"o", {0.25f * 13 / 14 + 0.75f}}, {"h", {0.25f * 13 / 14 + 0.75f}}},
       "ios17"},
      {"before, two steps with output_sequence",
       {1, 1},
       joined(weights, {"tensor<fp32, [2, 1, 1]> o, tensor<fp32, [1, 1]> h = " + gru + ", output_sequence = bool(true));"}),
       {{"o", {step(1, 1), second}}, {"h", {second}}},
       "ios17"},
      {"reset_after: tanh(0.5·(ln 3 + ln 3)) = 0.8",
       {1},
       joined(weights, {"tensor<fp32, [1, 1, 1]> o, tensor<fp32, [1, 1]> h = " + gru + ", reset_after = bool(true));"}),
       {{"o", {0.25f * 0.8f + 0.75f}}, {"h", {0.25f * 0.8f + 0.75f}}}},
  });
}

TEST(MLProgramRecurrentTest, RnnRunsEitherWay) {
  const std::vector<std::string> relu{gates("wi", {1}), gates("wh", {2}), gates("b", {-1}, false), state("h0", {1})};
  const std::string rnn = "rnn(x = x, weight_ih = wi, weight_hh = wh, bias = b, initial_h = h0";
  // The reverse case tells the directions apart: from h = 1, reading 1 and then -2 gives 2 and
  // then 1, while input order would give relu(-2 + 2 - 1) = 0 and then relu(1 + 0 - 1) = 0.
  expectCases({
      {"tanh(ln 3 + 0.5 - 0.5) = 0.8",
       {1},
       {gates("wi", {kLog3}), gates("wh", {0.5f}), gates("b", {-0.5f}, false), state("h0", {1}),
        "tensor<fp32, [1, 1, 1]> o, tensor<fp32, [1, 1]> h = " + rnn + ");"},
       {{"h", {0.8f}}, {"o", {0.8f}}}},
      {"relu: 1 + 2 - 1 = 2, then -2 + 4 - 1 = 1",
       {1, -2},
       joined(relu, {"tensor<fp32, [2, 1, 1]> o, tensor<fp32, [1, 1]> h = " + rnn +
                     ", activation = string(\"relu\"), output_sequence = bool(true));"}),
       {{"o", {2, 1}}, {"h", {1}}}},
      {"reverse reads x[1] first",
       {-2, 1},
       joined(relu, {"tensor<fp32, [1, 1, 1]> o, tensor<fp32, [1, 1]> h = " + rnn +
                     ", activation = string(\"relu\"), direction = string(\"reverse\"));"}),
       {{"h", {1}}}},
  });
}

TEST(MLProgramRecurrentTest, UnsupportedVariantsFailTheLoadByName) {
  const auto body = [](const std::string& parameters) {
    return joined(kForward.constants(""),
                  {"tensor<fp32, [1, 1, 1]> o, tensor<fp32, [1, 1]> h, tensor<fp32, [1, 1]> c = lstm(x = x, weight_ih = "
                   "wi, weight_hh = wh, bias = b" +
                   parameters + ");"});
  };
  const std::vector<std::pair<std::string, std::string>> refusals{
      {", clip = fp32(1)", "lstm (statement at line 7 (o, h, c)): clip is not supported"},
      {", direction = string(\"reverse\"), output_sequence = bool(true)",
       "lstm (statement at line 7 (o, h, c)): direction 'reverse' with output_sequence true is not supported"},
      {", cell_activation = string(\"relu\")",
       "lstm (statement at line 7 (o, h, c)): cell_activation 'relu' is not supported: only 'tanh' is"},
  };
  for (const auto& [parameters, expected] : refusals) {
    // parameters is a structured binding, which C++17 does not let a lambda capture by a plain
    // default, so the capture gives it a reference of its own.
    const std::string text = testing::errorText<MLModelError>(
        [&, &parameters = parameters] {
          loadMILProgram(milFunction("tensor<fp32, [1, 1, 1]> x", body(parameters), "o, h, c"));
        });
    EXPECT_NE(text.find(expected), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace sonmark
