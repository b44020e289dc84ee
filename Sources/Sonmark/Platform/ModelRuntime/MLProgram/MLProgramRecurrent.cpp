// Recurrent layers: lstm, gru and rnn, each one aten call with the weights put in PyTorch's gate
// order once at load, so that the runtime's own routing of one-direction layers applies.

// First: under clang, ATen's List.h needs IValue complete before another libtorch header includes it.
#include <ATen/core/ivalue.h>
#include <torch/script.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "Sonmark/Platform/ModelRuntime/MLProgram/MLProgramLowering.h"

namespace sonmark::mlprogram {

namespace {

// x [s, b, I], initial states [b, directions·H], weight_ih [gates·H, I], weight_hh [gates·H, H].
struct Recurrence {
  int64_t directions = 1;
  bool reverse = false;
  bool sequence = false;
  int64_t hidden = 0;
  int64_t gates = 1;
};

// A weight [gates·H, columns]; `layout` names the columns.
void checkWeight(const OperationLowering& op, const std::string& name, int64_t gates, int64_t hidden,
                 std::optional<int64_t> columns, const char* layout) {
  const int64_t rows = gates * hidden;
  const auto shape = op.input(name).type.fixedShape();
  if (!shape || shape->size() != 2 || (*shape)[0] != rows || (columns && (*shape)[1] != *columns)) {
    op.fail(name + " must be [" + std::to_string(gates) + "·H, " + layout + "]");
  }
}

Recurrence recurrence(const OperationLowering& op, int64_t gates, bool bidirectional) {
  Recurrence r;
  r.gates = gates;
  if (op.rank("x") != 3) op.fail("x must have rank 3 (sequence, batch, input), not " + std::to_string(op.rank("x")));
  const std::string direction = op.text("direction", "forward");
  if (direction == "reverse") {
    r.reverse = true;
  } else if (direction == "bidirectional" && bidirectional) {
    r.directions = 2;
  } else if (direction != "forward") {
    op.fail("direction '" + direction + "' is not supported");
  }
  r.sequence = op.flag("output_sequence", false);
  // Whether the outputs of a reversed pass come in input order or in the order computed is not
  // settled: only its last state is taken.
  if (r.reverse && r.sequence) op.fail("direction 'reverse' with output_sequence true is not supported");
  const auto recurrent = op.input("weight_hh").type.fixedShape();
  if (!recurrent || recurrent->size() != 2 || (*recurrent)[0] != gates * (*recurrent)[1]) {
    op.fail("weight_hh must be [" + std::to_string(gates) + "·H, H]");
  }
  r.hidden = (*recurrent)[1];
  const auto inputs = op.input("x").type.shape.back().size;
  for (const char* suffix : {"", "_back"}) {
    if (*suffix != '\0' && r.directions == 1) break;
    checkWeight(op, std::string("weight_ih") + suffix, gates, r.hidden, inputs, "I");
    if (*suffix != '\0') checkWeight(op, std::string("weight_hh") + suffix, gates, r.hidden, r.hidden, "H");
  }
  return r;
}

void requireActivation(const OperationLowering& op, const char* name, const std::string& only) {
  std::string given = op.text(name, only);
  std::transform(given.begin(), given.end(), given.begin(), [](unsigned char c) { return std::tolower(c); });
  if (given != only) op.fail(std::string(name) + " '" + op.text(name) + "' is not supported: only '" + only + "' is");
}

// The H-row blocks of a [gates·H, *] weight or a [gates·H] bias in `order`: once at load when
// the value is known then, else in the source.
std::string reordered(OperationLowering& op, const std::string& name, const Recurrence& r,
                      const std::vector<int64_t>& order) {
  const int64_t rows = r.gates * r.hidden;
  const auto shape = op.input(name).type.fixedShape();
  if (!shape || shape->empty() || (*shape)[0] != rows) {
    op.fail(name + " must have " + std::to_string(rows) + " rows (" + std::to_string(r.gates) + "·H)");
  }
  if (const at::Tensor* value = op.constant(name)) {
    std::vector<at::Tensor> blocks;
    for (const int64_t block : order) blocks.push_back(value->narrow(0, block * r.hidden, r.hidden));
    return op.constantExpression(at::cat(blocks, 0).contiguous());
  }
  const std::string tensor = op.tensor(name);
  std::string parts;
  for (const int64_t block : order) {
    parts += (parts.empty() ? "" : ", ") + tensor + "[" + std::to_string(block * r.hidden) + ":" +
             std::to_string((block + 1) * r.hidden) + "]";
  }
  return "torch.cat([" + parts + "], 0)";
}

std::string zeros(OperationLowering& op, const Recurrence& r) {
  return op.constantExpression(at::zeros({r.gates * r.hidden}, at::kFloat));
}

std::string sequenceInput(const OperationLowering& op, const Recurrence& r) {
  const std::string x = op.tensor("x");
  return r.reverse ? "torch.flip(" + x + ", [0])" : x;
}

// An initial state [b, directions·H] as PyTorch's [directions, b, H]; zeros when absent.
std::string initialState(const OperationLowering& op, const char* name, const Recurrence& r) {
  const std::string hidden = std::to_string(r.hidden);
  if (!op.has(name)) {
    return "torch.zeros([" + std::to_string(r.directions) + ", " + op.tensor("x") + ".size(1), " + hidden +
           "], dtype=" + dtypeCode(op.input("x").element) + ")";
  }
  if (op.rank(name) != 2) op.fail(std::string(name) + " must have rank 2 (batch, directions·H)");
  const std::string state = op.tensor(name);
  if (r.directions == 1) return state + ".unsqueeze(0)";
  return state + ".reshape([" + state + ".size(0), 2, " + hidden + "]).transpose(0, 1)";
}

// PyTorch's final state [directions, b, H] as [b, directions·H].
std::string finalState(const std::string& state, const Recurrence& r) {
  if (r.directions == 1) return state + "[0]";
  return state + ".transpose(0, 1).reshape([" + state + ".size(1), " + std::to_string(2 * r.hidden) + "])";
}

// o: the outputs of every step [s, b, directions·H], or only the last hidden state [1, b, …].
void bindOutputs(OperationLowering& op, const Recurrence& r, const std::string& sequence,
                 const std::vector<std::string>& states) {
  const ElementType element = op.input("x").element;
  std::vector<std::string> finals;
  for (const std::string& state : states) {
    const std::string name = op.temporary();
    op.statement(name + " = " + state);
    finals.push_back(name);
  }
  for (std::size_t output = 0; output < op.outputCount(); ++output) {
    if (output == 0) {
      op.bind(0, r.sequence ? sequence : finals.at(0) + ".unsqueeze(0)", element);
    } else if (output <= finals.size()) {
      op.bind(output, finals[output - 1], element);
    } else {
      op.fail("it has " + std::to_string(op.outputCount()) + " outputs, not " + std::to_string(finals.size() + 1));
    }
  }
}

// Weights, then biases when any direction has them, per direction.
struct Parameters {
  std::vector<std::string> values;
  bool biased = false;
  std::string list() const {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) out += (i > 0 ? ", " : "") + values[i];
    return out + "]";
  }
};

Parameters parameters(OperationLowering& op, const Recurrence& r, const std::vector<int64_t>& order) {
  Parameters p;
  for (int64_t direction = 0; direction < r.directions; ++direction) {
    if (op.has(direction == 0 ? "bias" : "bias_back")) p.biased = true;
  }
  for (int64_t direction = 0; direction < r.directions; ++direction) {
    const std::string suffix = direction == 0 ? "" : "_back";
    p.values.push_back(reordered(op, "weight_ih" + suffix, r, order));
    p.values.push_back(reordered(op, "weight_hh" + suffix, r, order));
    if (!p.biased) continue;
    // One fused bias: PyTorch adds b_ih + b_hh, so b_hh is zero.
    p.values.push_back(op.has("bias" + suffix) ? reordered(op, "bias" + suffix, r, order) : zeros(op, r));
    p.values.push_back(zeros(op, r));
  }
  return p;
}

void lstm(OperationLowering& op) {
  const Recurrence r = recurrence(op, 4, true);
  requireActivation(op, "recurrent_activation", "sigmoid");
  requireActivation(op, "cell_activation", "tanh");
  requireActivation(op, "activation", "tanh");
  // PyTorch's cell has neither a clip nor peepholes.
  if (op.has("clip")) op.fail("clip is not supported");
  for (const char* peephole : {"peephole", "peephole_back"}) {
    if (!op.has(peephole)) continue;
    const at::Tensor* value = op.constant(peephole);
    if (value == nullptr || value->count_nonzero().item<int64_t>() != 0) op.fail(std::string(peephole) + " is not supported");
  }
  // MIL orders the gates input, forget, output, cell; PyTorch input, forget, cell, output.
  const Parameters p = parameters(op, r, {0, 1, 3, 2});
  const std::string output = op.temporary();
  const std::string h = op.temporary();
  const std::string c = op.temporary();
  const auto& steps = op.input("x").type.shape.front().size;
  if (steps && *steps == 1 && r.directions == 1) {
    // One step, as prediction networks run: the cell itself, which the runtime computes with its
    // one-row products where a whole sequence would go through PyTorch's general loop.
    const auto state = [&](const char* name) {
      return op.has(name) ? op.tensor(name) : initialState(op, name, r) + "[0]";
    };
    const std::string biases = p.biased ? ", " + p.values[2] + ", " + p.values[3] : "";
    op.statement(h + ", " + c + " = torch.lstm_cell(" + op.tensor("x") + "[0], [" + state("initial_h") + ", " +
                 state("initial_c") + "], " + p.values[0] + ", " + p.values[1] + biases + ")");
    op.statement(output + " = " + h + ".unsqueeze(0)");
    bindOutputs(op, r, output, {h, c});
    return;
  }
  op.statement(output + ", " + h + ", " + c + " = torch.lstm(" + sequenceInput(op, r) + ", [" +
               initialState(op, "initial_h", r) + ", " + initialState(op, "initial_c", r) + "], " + p.list() + ", " +
               (p.biased ? "True" : "False") + ", 1, 0.0, False, " + (r.directions == 2 ? "True" : "False") +
               ", False)");
  bindOutputs(op, r, output, {finalState(h, r), finalState(c, r)});
}

// MIL's gru orders the gates reset, output (new), update; PyTorch reset, update, new. Its default
// form applies the reset gate to h before the product (reset_after, iOS18, after it, as PyTorch).
void gru(OperationLowering& op) {
  const Recurrence r = recurrence(op, 3, false);
  requireActivation(op, "recurrent_activation", "sigmoid");
  requireActivation(op, "activation", "tanh");
  const std::vector<int64_t> order{0, 2, 1};
  const std::string x = sequenceInput(op, r);
  if (op.flag("reset_after", false)) {
    const std::vector<std::string> params{
        reordered(op, "weight_ih", r, order), reordered(op, "weight_hh", r, order),
        op.has("input_bias") ? reordered(op, "input_bias", r, order) : zeros(op, r),
        op.has("bias") ? reordered(op, "bias", r, order) : zeros(op, r)};
    const std::string output = op.temporary();
    const std::string h = op.temporary();
    op.statement(output + ", " + h + " = torch.gru(" + x + ", " + initialState(op, "initial_h", r) + ", [" +
                 params[0] + ", " + params[1] + ", " + params[2] + ", " + params[3] +
                 "], True, 1, 0.0, False, False, False)");
    bindOutputs(op, r, output, {finalState(h, r)});
    return;
  }
  // No aten op scales h before the product: the input products for all steps at once, then one
  // step at a time.
  std::string bias;
  for (const char* name : {"bias", "input_bias"}) {
    if (op.has(name)) bias += (bias.empty() ? "" : " + ") + reordered(op, name, r, order);
  }
  const std::string H = std::to_string(r.hidden);
  const std::string H2 = std::to_string(2 * r.hidden);
  const std::string resetUpdate = reordered(op, "weight_hh", r, {0, 2});
  const std::string candidate = reordered(op, "weight_hh", r, {1});
  const std::string inputs = op.temporary();
  const std::string h = op.temporary();
  const std::string outputs = op.temporary();
  const std::string step = op.temporary();
  const std::string gates = op.temporary();
  const std::string fresh = op.temporary();
  op.statement(inputs + " = torch.linear(" + x + ", " + reordered(op, "weight_ih", r, order) +
               (bias.empty() ? "" : ", " + bias) + ")");
  op.statement(h + " = " + initialState(op, "initial_h", r) + "[0]");
  op.statement(outputs + ": List[Tensor] = []");
  op.statement("for " + step + " in range(" + inputs + ".size(0)):");
  op.statement("    " + gates + " = torch.sigmoid(" + inputs + "[" + step + ", :, :" + H2 + "] + torch.linear(" + h +
               ", " + resetUpdate + "))");
  op.statement("    " + fresh + " = torch.tanh(" + inputs + "[" + step + ", :, " + H2 + ":] + torch.linear(" + gates +
               "[:, :" + H + "] * " + h + ", " + candidate + "))");
  op.statement("    " + h + " = (1.0 - " + gates + "[:, " + H + ":]) * " + fresh + " + " + gates + "[:, " + H + ":] * " +
               h);
  if (r.sequence) op.statement("    " + outputs + ".append(" + h + ")");
  bindOutputs(op, r, r.sequence ? "torch.stack(" + outputs + ", 0)" : "", {h});
}

void rnn(OperationLowering& op) {
  const Recurrence r = recurrence(op, 1, false);
  std::string activation = op.text("activation", "tanh");
  std::transform(activation.begin(), activation.end(), activation.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (activation != "tanh" && activation != "relu") {
    op.fail("activation '" + op.text("activation") + "' is not supported: only 'tanh' and 'relu' are");
  }
  const Parameters p = parameters(op, r, {0});
  const std::string output = op.temporary();
  const std::string h = op.temporary();
  op.statement(output + ", " + h + " = torch.rnn_" + activation + "(" + sequenceInput(op, r) + ", " +
               initialState(op, "initial_h", r) + ", " + p.list() + ", " + (p.biased ? "True" : "False") +
               ", 1, 0.0, False, False, False)");
  bindOutputs(op, r, output, {finalState(h, r)});
}

}  // namespace

void addRecurrentOperations(OperationTable& table) {
  table["lstm"] = lstm;
  table["gru"] = gru;
  table["rnn"] = rnn;
}

}  // namespace sonmark::mlprogram
