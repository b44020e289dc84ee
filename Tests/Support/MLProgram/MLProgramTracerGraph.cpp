/*
 * Walks a TorchScript block node by node, keeping the result of each node in `env`, where later
 * nodes and nested blocks look their inputs up. Control nodes are resolved here: loops are
 * unrolled, and a branch on an input-dependent condition is traced on both sides and joined with
 * MIL selects. Other nodes go to a registered lowering or, when nothing they read depends on an
 * input, are run on the examples and become constants. Tracing has side effects on storages and
 * dictionaries, so the two sides of a branch are journaled and undone in turn before their writes
 * are joined.
 */
#include "Support/MLProgram/MLProgramTracer.h"

// Running the traced graph: each node in both lanes, and the branches and loops around them.

namespace sonmark::testing::conversion {

using torch::jit::Node;

namespace {

// Thrown where a traced branch raises: runIf takes that branch never to run.
struct BranchRaises {};

}  // namespace

// The result is indexed by lane first, then by output. The operator takes its inputs off the stack
// and leaves its outputs there, so the stack itself becomes the lane's result.
std::vector<std::vector<c10::IValue>> Tracer::runLanes(Node* node, const std::vector<Traced>& inputs) {
  auto operation = node->getOperation();
  std::vector<std::vector<c10::IValue>> outputs;
  const int lanes = kLanes;
  // An in-place write into a tensor both lanes share happens once.
  bool shared = false;
  if (inPlace(node) && !inputs.empty() && inputs[0].isTensor()) {
    shared = inputs[0].ex.at(0).toTensor().is_alias_of(inputs[0].ex.at(1).toTensor());
    if (shared) {
      // One run then stands for both lanes, which holds only if the lanes agree on all the inputs.
      for (const auto& input : inputs) {
        if (!sameLanes(input)) fail(node, "an input-dependent write into a constant both example lanes share");
      }
    }
  }
  for (int lane = 0; lane < lanes; ++lane) {
    // A second run would write into the same memory again: adding 1 in place to a shared 5 would
    // give 7 instead of 6.
    if (shared && lane > 0) {
      outputs.push_back(outputs.front());
      continue;
    }
    torch::jit::Stack stack;
    for (std::size_t i = 0; i < inputs.size(); ++i) stack.push_back(laneValue(inputs[i], node->inputs()[i]->type(), lane));
    try {
      operation(stack);
    } catch (const c10::Error& error) {
      fail(node, std::string("the example inputs fail: ") + error.what_without_backtrace());
    }
    outputs.push_back(std::move(stack));
  }
  return outputs;
}

// Joins what the two sides of a branch gave for one value. Lists and tuples are joined item by
// item through recursion; scalars and tensors become a select on the condition, unless both sides
// are the same constant.
Traced Tracer::merge(Node* node, const Traced& condition, const Traced& whenTrue, const Traced& whenFalse) {
  if (whenTrue.kind != whenFalse.kind) fail(node, "the branches give values of different kinds");
  if (whenTrue.kind == Traced::Kind::list || whenTrue.kind == Traced::Kind::tuple) {
    if (whenTrue.items->size() != whenFalse.items->size()) fail(node, "the branches give lists of different lengths");
    Traced merged = whenTrue;
    // The copy still points at the items of `whenTrue`; a new vector keeps the joined items out of
    // that list and its aliases.
    merged.items = std::make_shared<std::vector<Traced>>();
    for (std::size_t i = 0; i < whenTrue.items->size(); ++i) {
      merged.items->push_back(merge(node, condition, (*whenTrue.items)[i], (*whenFalse.items)[i]));
    }
    return merged;
  }
  if (whenTrue.kind == Traced::Kind::dict) fail(node, "the branches give dictionaries");
  std::vector<c10::IValue> lanes;
  // Each lane takes the example its own condition chooses: with a condition of {true, false},
  // sides {1, 1} and {2, 2} give {1, 2}.
  for (int lane = 0; lane < kLanes; ++lane) {
    lanes.push_back(condition.ex.at(lane).toBool() ? whenTrue.ex.at(lane) : whenFalse.ex.at(lane));
  }
  if (whenTrue.kind == Traced::Kind::scalar) {
    const auto& t = whenTrue.ex.at(0);
    // These values cannot be operands of a select, so they pass only when both sides agree.
    if (t.isNone() || t.isString() || t.isDevice()) {
      if (!(whenFalse.ex.at(0) == t)) fail(node, "the branches give different values of no MIL type");
      return whenTrue;
    }
    // Equal constants stay constant and can still serve where an input-dependent value is refused.
    // If both sides give 3, the result can be a loop's trip count; with 3 and 4 it becomes the var
    // of a select, which runLoop rejects.
    if (!symbolic(whenTrue) && !symbolic(whenFalse) && sameLanes(whenTrue) && sameLanes(whenFalse) &&
        (t == whenFalse.ex.at(0))) {
      return whenTrue;
    }
    std::string a = var(whenTrue), b = var(whenFalse);
    const std::string type = scalarTypeName(lanes.at(0));
    if (typeOf(whenTrue) != type) a = emit("cast", {{"dtype", "string(\"" + type + "\")"}, {"x", a}}, type);
    if (typeOf(whenFalse) != type) b = emit("cast", {{"dtype", "string(\"" + type + "\")"}, {"x", b}}, type);
    return scalarResult(lanes, emit("select", {{"a", a}, {"b", b}, {"cond", var(condition)}}, type));
  }
  // Shapes are compared within a lane, not across lanes, since flexible sizes may differ between
  // the lanes.
  for (int lane = 0; lane < kLanes; ++lane) {
    if (whenTrue.example(lane).sizes() != whenFalse.example(lane).sizes()) {
      fail(node, "the branches of an input-dependent condition give tensors of different shapes");
    }
  }
  if (!symbolic(whenTrue) && !symbolic(whenFalse) && whenTrue.storage == whenFalse.storage) return whenTrue;
  std::string a = var(whenTrue), b = var(whenFalse);
  const std::string type = typeOf(whenTrue);
  if (typeOf(whenFalse) != type) {
    b = emit("cast", {{"dtype", "string(\"" + milType(whenTrue.example().scalar_type()) + "\")"}, {"x", b}}, type);
  }
  return tensorResult(lanes, emit("select", {{"a", a}, {"b", b}, {"cond", var(condition)}}, type));
}

// A condition that depends on no input picks one block, and only that block is traced. Otherwise
// both blocks are traced from the same starting state, and storages, dictionary entries and block
// outputs are then joined in that order.
std::vector<Traced> Tracer::runIf(Node* node, std::vector<Traced>& inputs) {
  const Traced& condition = inputs.at(0);
  if (!symbolic(condition)) {
    if (!sameLanes(condition)) fail(node, "a condition differs between the example lanes yet depends on no input");
    return runBlock(node->blocks()[condition.ex.at(0).toBool() ? 0 : 1], {});
  }
  // Both branches run and the condition selects between the values they give and the tensors
  // they write; a branch that raises is taken never to run.
  ++raising_;
  std::vector<Traced> results[2];
  bool raises[2] = {false, false};
  std::vector<std::pair<std::shared_ptr<Storage>, std::string>> written[2];
  std::vector<std::pair<EntryWrite, std::optional<Traced>>> entriesWritten[2];
  for (int branch = 0; branch < 2; ++branch) {
    journals_.emplace_back();
    entryJournals_.emplace_back();
    try {
      results[branch] = runBlock(node->blocks()[branch], {});
    } catch (const BranchRaises&) {
      raises[branch] = true;
    } catch (...) {
      // Any other exception ends the trace of this node, so the journals and the depth are put
      // back in balance before it goes on.
      journals_.pop_back();
      entryJournals_.pop_back();
      --raising_;
      throw;
    }
    // What the branch left is read before the old entry is restored; in the other order its value
    // would be lost.
    for (auto& write : entryJournals_.back()) {
      entriesWritten[branch].emplace_back(write, entryOf(write.entries, write.key));
      setEntry(write.entries, write.key, write.before);
    }
    entryJournals_.pop_back();
    // Undo the branch's writes for the other one, keeping what it wrote.
    for (auto& [storage, before] : journals_.back()) {
      written[branch].emplace_back(storage, storage->var);
      storage->var = before;
      // Undoing counts as one more change: the version goes up, not back to its earlier number.
      ++storage->version;
    }
    journals_.pop_back();
  }
  --raising_;
  std::vector<std::shared_ptr<Storage>> storages;
  for (const auto& side : written) {
    for (const auto& [storage, var] : side) {
      if (std::find(storages.begin(), storages.end(), storage) == storages.end()) storages.push_back(storage);
    }
  }
  for (const auto& storage : storages) {
    // The storage holds its var from before the branch again, so a side that did not write keeps
    // that var.
    std::string sides[2] = {storage->var, storage->var};
    for (int branch = 0; branch < 2; ++branch) {
      for (const auto& [s, var] : written[branch]) {
        if (s == storage) sides[branch] = var;
      }
    }
    // With one side taken never to run, the var of the other is used as it is, without a select.
    if (raises[0] || raises[1]) {
      assign(storage, sides[raises[0] ? 1 : 0]);
      continue;
    }
    // A storage still constant before the branch has no var, and the select needs one for the side
    // that left it alone.
    if (storage->var.empty()) storage->var = constant(storage->base.at(0));
    for (auto& side : sides) {
      if (side.empty()) side = storage->var;
    }
    assign(storage, emit("select", {{"a", sides[0]}, {"b", sides[1]}, {"cond", var(condition)}}, typeOfLanes(storage->base)));
  }
  if (raises[0] && raises[1]) {
    // The depth no longer counts this node, so above zero means an enclosing branch, which is then
    // itself taken as raising.
    if (raising_ > 0) throw BranchRaises{};
    fail(node, "both branches raise");
  }
  // Dictionary entries set in a branch: the condition selects their values too.
  std::vector<std::pair<Entries, c10::IValue>> keys;
  for (const auto& side : entriesWritten) {
    for (const auto& [write, after] : side) {
      bool seen = false;
      for (const auto& [entries, key] : keys) seen = seen || (entries == write.entries && key == write.key);
      if (!seen) keys.emplace_back(write.entries, write.key);
    }
  }
  for (const auto& [entries, key] : keys) {
    // An entry that existed before and is set on one side gives {new, old} and can be joined. One
    // that did not exist leaves a side empty, and the conversion fails below.
    std::optional<Traced> sides[2] = {entryOf(entries, key), entryOf(entries, key)};
    for (int branch = 0; branch < 2; ++branch) {
      for (const auto& [write, after] : entriesWritten[branch]) {
        if (write.entries == entries && write.key == key) sides[branch] = after;
      }
    }
    // This node's journals are gone by now, so the note serves an enclosing branch, which may have
    // to undo the joined entry.
    noteEntryWrite(entries, key);
    if (raises[0] || raises[1]) {
      setEntry(entries, key, sides[raises[0] ? 1 : 0]);
    } else if (!sides[0] || !sides[1]) {
      fail(node, "a dictionary entry set in one branch of an input-dependent condition only");
    } else {
      setEntry(entries, key, merge(node, condition, *sides[0], *sides[1]));
    }
  }
  // The raising side left no results, so the other side's are returned unmerged.
  if (raises[0]) return results[1];
  if (raises[1]) return results[0];
  std::vector<Traced> merged;
  for (std::size_t i = 0; i < results[0].size(); ++i) merged.push_back(merge(node, condition, results[0][i], results[1][i]));
  return merged;
}

// Unrolls the loop: the body is traced once per trip, so three trips emit its statements three
// times. Inputs are the trip limit, the first condition and then the carried values; the block
// gives the next condition followed by the new carried values. With no trips, the carried values
// come back unchanged.
std::vector<Traced> Tracer::runLoop(Node* node, std::vector<Traced>& inputs) {
  const Traced& trips = inputs.at(0);
  if (symbolic(trips)) fail(node, "a loop runs an input-dependent number of times");
  const int64_t count = trips.ex.at(0).toInt();
  std::vector<Traced> carried(inputs.begin() + 2, inputs.end());
  Traced condition = inputs.at(1);
  for (int64_t i = 0; i < count; ++i) {
    if (symbolic(condition)) fail(node, "a loop ends on an input-dependent condition");
    if (!condition.ex.at(0).toBool()) break;
    if (i > 100000) fail(node, "a loop runs more than 100000 times");
    // The trip number is equal in both lanes and has no var, so indices computed from it stay
    // constant.
    std::vector<Traced> blockInputs{scalarResult({c10::IValue(i), c10::IValue(i)})};
    blockInputs.insert(blockInputs.end(), carried.begin(), carried.end());
    auto outputs = runBlock(node->blocks()[0], blockInputs);
    condition = outputs.at(0);
    carried.assign(outputs.begin() + 1, outputs.end());
  }
  return carried;
}

// `env` is one map for all blocks: nested blocks see outer values, and tracing a loop body again
// replaces the values of the previous trip.
std::vector<Traced> Tracer::runBlock(torch::jit::Block* block, const std::vector<Traced>& inputs) {
  for (std::size_t i = 0; i < inputs.size(); ++i) env[block->inputs()[i]] = inputs[i];
  for (Node* node : block->nodes()) {
    auto outputs = runNode(node);
    if (outputs.size() != node->outputs().size()) fail(node, "the lowering gave the wrong number of results");
    for (std::size_t i = 0; i < outputs.size(); ++i) env[node->outputs()[i]] = std::move(outputs[i]);
  }
  std::vector<Traced> outputs;
  for (auto* value : block->outputs()) outputs.push_back(env.at(value));
  return outputs;
}

// The order of the cases matters: control and attribute nodes come first, then registered
// lowerings, and running the operator itself is the last resort.
std::vector<Traced> Tracer::runNode(Node* node) {
  current_ = node;
  std::vector<Traced> inputs;
  for (auto* value : node->inputs()) {
    auto found = env.find(value);
    if (found == env.end()) fail(node, "an input has no value");
    inputs.push_back(found->second);
  }
  const auto kind = node->kind();
  if (kind == c10::prim::Constant) {
    const auto value = torch::jit::toIValue(node->output());
    if (!value) fail(node, "a constant without a value");
    // A constant has the same value in both lanes, which marks it as independent of the inputs.
    return {fromIValue({*value, *value})};
  }
  if (kind == c10::prim::If) return runIf(node, inputs);
  if (kind == c10::prim::Loop) return runLoop(node, inputs);
  if (kind == c10::prim::RaiseException) {
    if (raising_ > 0) throw BranchRaises{};
    fail(node, "the graph raises on the example inputs");
  }
  if (kind == c10::prim::GetAttr) {
    const auto object = inputs.at(0).ex.at(0).toObject();
    const auto value = object->getAttr(node->s(c10::attr::name));
    return {fromIValue({value, value})};
  }
  if (kind == c10::prim::Uninitialized) return {scalarResult({c10::IValue(), c10::IValue()})};
  const auto found = lowerings().find(kind.toQualString());
  if (found != lowerings().end()) return found->second(*this, node, inputs);
  bool anySymbolic = false;
  for (const auto& input : inputs) anySymbolic = anySymbolic || symbolic(input);
  if (anySymbolic) fail(node, "no lowering for input-dependent values");
  const auto outputs = runLanes(node, inputs);
  std::vector<Traced> results;
  // Turns the outputs from lane-first into one value per output holding both lanes.
  for (std::size_t i = 0; i < node->outputs().size(); ++i) {
    std::vector<c10::IValue> lanes;
    for (const auto& lane : outputs) lanes.push_back(lane.at(i));
    results.push_back(fromIValue(lanes));
  }
  return results;
}

}  // namespace sonmark::testing::conversion
