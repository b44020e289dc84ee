// Lists, tuples, dictionaries and the questions about a value's kind: these hold traced values
// as they are, input-dependent or not, so they never fold through the operator itself.

#include "Support/MLProgram/MLProgramTracer.h"

namespace sonmark::testing::conversion {

using torch::jit::Node;
using Results = std::vector<Traced>;
using Inputs = std::vector<Traced>;

namespace {

// Builds a list or tuple around a new item vector. The vector is held by a shared pointer, so
// copies of the returned Traced see each other's changes, as two names for one Python list do.
Traced sequence(Traced::Kind kind, std::vector<Traced> items) {
  Traced traced;
  traced.kind = kind;
  traced.items = std::make_shared<std::vector<Traced>>(std::move(items));
  return traced;
}

// Turns an index into a position that is valid for `size` items, counting negative ones from the
// end: with 3 items, -1 gives 2, while -4 gives -1 and is refused. The index must be constant,
// because the items exist only while tracing.
int64_t constantIndex(Tracer& tracer, Node* node, const Traced& index, std::size_t size) {
  if (!index.var.empty()) tracer.fail(node, "an input-dependent index into a list");
  int64_t i = index.ex.at(0).toInt();
  if (i < 0) i += static_cast<int64_t>(size);
  if (i < 0 || i >= static_cast<int64_t>(size)) tracer.fail(node, "a list index out of range");
  return i;
}

// Searches the entries in order and returns null for an absent key. The pointer leads into the
// entry vector, so it must not be used after an entry has been added or erased.
Traced* dictEntry(Tracer& tracer, Node* node, Traced& dict, const Traced& key) {
  if (!key.var.empty()) tracer.fail(node, "an input-dependent dictionary key");
  for (auto& [k, value] : *dict.entries) {
    if ((k == key.ex.at(0))) return &value;
  }
  return nullptr;
}

}  // namespace

void registerStructuralLowerings() {
  auto& table = lowerings();
  table["prim::ListConstruct"] = [](Tracer&, Node*, Inputs& inputs) -> Results {
    return {sequence(Traced::Kind::list, inputs)};
  };
  table["prim::TupleConstruct"] = [](Tracer&, Node*, Inputs& inputs) -> Results {
    return {sequence(Traced::Kind::tuple, inputs)};
  };
  auto unpack = [](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
    // Each item becomes one output of the node, so the counts have to agree before the items are
    // handed out.
    if (!inputs[0].items || inputs[0].items->size() != node->outputs().size()) tracer.fail(node, "unpacking the wrong count");
    return *inputs[0].items;
  };
  table["prim::ListUnpack"] = unpack;
  table["prim::TupleUnpack"] = unpack;
  table["prim::TupleIndex"] = [](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
    return {(*inputs[0].items)[constantIndex(tracer, node, inputs[1], inputs[0].items->size())]};
  };
  table["prim::DictConstruct"] = [](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
    Traced dict;
    dict.kind = Traced::Kind::dict;
    dict.entries = std::make_shared<std::vector<std::pair<c10::IValue, Traced>>>();
    // The inputs alternate between key and value. Entries are kept in a vector and not in a map,
    // so that aten::keys lists them in the order they were inserted.
    for (std::size_t i = 0; i + 1 < inputs.size(); i += 2) {
      if (!inputs[i].var.empty()) tracer.fail(node, "an input-dependent dictionary key");
      dict.entries->emplace_back(inputs[i].ex.at(0), inputs[i + 1]);
    }
    return {dict};
  };
  table["aten::__getitem__"] = [](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
    Traced& container = inputs[0];
    if (container.kind == Traced::Kind::dict) {
      Traced* value = dictEntry(tracer, node, container, inputs[1]);
      if (value == nullptr) tracer.fail(node, "a dictionary key that is not there: " + inputs[1].ex.at(0).toStringRef());
      return {*value};
    }
    if (container.kind != Traced::Kind::list && container.kind != Traced::Kind::tuple) {
      tracer.fail(node, "indexing a value that is no list");
    }
    return {(*container.items)[constantIndex(tracer, node, inputs[1], container.items->size())]};
  };
  table["aten::_set_item"] = [](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
    Traced& container = inputs[0];
    if (container.kind == Traced::Kind::dict) {
      // The tracer is told of the write before the entry changes, while the old value, or its
      // absence, can still be seen in the dictionary.
      tracer.noteEntryWrite(container.entries, inputs[1].ex.at(0));
      Traced* value = dictEntry(tracer, node, container, inputs[1]);
      // An existing key is overwritten where it stands and keeps its place in the order, while a
      // new one goes to the end, as in a Python dictionary.
      if (value != nullptr) {
        *value = inputs[2];
      } else {
        container.entries->emplace_back(inputs[1].ex.at(0), inputs[2]);
      }
    } else {
      // Writes into lists are not noted with the tracer as those into dictionaries are, so inside
      // an input-dependent branch they are refused.
      if (tracer.insideBranch()) tracer.fail(node, "a write into a list inside an input-dependent branch");
      (*container.items)[constantIndex(tracer, node, inputs[1], container.items->size())] = inputs[2];
    }
    // The number of results follows the node, which may or may not declare an output for the
    // container.
    return node->outputs().empty() ? Results{} : Results{container};
  };
  table["aten::append"] = [](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
    if (tracer.insideBranch()) tracer.fail(node, "a list grows inside an input-dependent branch");
    // The item goes into the shared vector, so other values that hold this list see it too.
    inputs[0].items->push_back(inputs[1]);
    return {inputs[0]};
  };
  table["aten::extend"] = [](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
    if (tracer.insideBranch()) tracer.fail(node, "a list grows inside an input-dependent branch");
    // The copy is needed when a list is extended by itself: inserting a vector's own range into it
    // would use iterators that the insertion invalidates.
    const auto items = *inputs[1].items;
    inputs[0].items->insert(inputs[0].items->end(), items.begin(), items.end());
    return {};
  };
  table["aten::insert"] = [](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
    if (tracer.insideBranch()) tracer.fail(node, "a list grows inside an input-dependent branch");
    auto& items = *inputs[0].items;
    int64_t at = inputs[1].ex.at(0).toInt();
    if (at < 0) at += static_cast<int64_t>(items.size());
    // An index out of range is moved to the nearest end instead of being refused, as Python's
    // insert does. With 3 items, 10 becomes 3, and -5 becomes -2 and then 0.
    at = std::clamp<int64_t>(at, 0, static_cast<int64_t>(items.size()));
    items.insert(items.begin() + at, inputs[2]);
    return {};
  };
  table["aten::pop"] = [](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
    if (tracer.insideBranch()) tracer.fail(node, "a dictionary shrinks inside an input-dependent branch");
    if (inputs[0].kind != Traced::Kind::dict) tracer.fail(node, "pop of a list");
    auto& entries = *inputs[0].entries;
    for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
      if (entry->first == inputs[1].ex.at(0)) {
        // The value is copied out before the erase, which would otherwise leave nothing valid to
        // return.
        Traced value = entry->second;
        entries.erase(entry);
        return {value};
      }
    }
    // A third input is the default for an absent key. Without one, the absent key is an error.
    if (inputs.size() > 2) return {inputs[2]};
    tracer.fail(node, "pop of a key that is not there");
  };
  table["aten::keys"] = [](Tracer&, Node*, Inputs& inputs) -> Results {
    std::vector<Traced> keys;
    // The keys are copied into a new list, so later changes to the dictionary do not show in it.
    for (const auto& [key, value] : *inputs[0].entries) keys.push_back(constantScalar(key));
    return {sequence(Traced::Kind::list, keys)};
  };
  table["aten::list"] = [](Tracer&, Node*, Inputs& inputs) -> Results {
    // Makes a shallow copy with a vector of its own: appending to the new list leaves the old one
    // as it was.
    return {sequence(Traced::Kind::list, *inputs[0].items)};
  };
  table["aten::len"] = [](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
    const Traced& value = inputs[0];
    if (value.kind == Traced::Kind::list || value.kind == Traced::Kind::tuple) {
      return {constantScalar(static_cast<int64_t>(value.items->size()))};
    }
    if (value.kind == Traced::Kind::dict) return {constantScalar(static_cast<int64_t>(value.entries->size()))};
    if (value.isTensor()) {
      // The length of a tensor is its size in dimension 0. Going through aten::size lets it be a
      // var when that dimension depends on an input. The lookup happens when the node is lowered,
      // so the order of registration does not matter.
      Inputs sized{value, constantScalar(int64_t{0})};
      return lowerings().at("aten::size")(tracer, node, sized);
    }
    tracer.fail(node, "len of a scalar");
  };
  table["aten::dim"] = [](Tracer&, Node*, Inputs& inputs) -> Results {
    return {constantScalar(inputs[0].example().dim())};
  };
  table["aten::numel"] = [](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
    const int64_t count = inputs[0].example().numel();
    // The count is returned as a constant, so it must be the same in all lanes: shapes [2, 3] and
    // [2, 4] give 6 and 8 and are refused.
    for (const auto& lane : inputs[0].ex) {
      if (lane.toTensor().numel() != count) tracer.fail(node, "numel of a tensor whose size depends on an input");
    }
    return {constantScalar(count)};
  };
  table["prim::dtype"] = [](Tracer&, Node*, Inputs& inputs) -> Results {
    // TorchScript represents a dtype as an integer, so the scalar type is returned as its number.
    return {constantScalar(static_cast<int64_t>(inputs[0].example().scalar_type()))};
  };
  table["prim::device"] = [](Tracer&, Node*, Inputs& inputs) -> Results {
    return {constantScalar(inputs[0].example().device())};
  };
  table["aten::__is__"] = [](Tracer&, Node*, Inputs& inputs) -> Results {
    // True only when both sides are None, which answers tests of the form `x is None`.
    return {constantScalar(isNone(inputs[0]) && isNone(inputs[1]))};
  };
  table["aten::__isnot__"] = [](Tracer&, Node*, Inputs& inputs) -> Results {
    return {constantScalar(!(isNone(inputs[0]) && isNone(inputs[1])))};
  };
  // This operator only narrows the static type, so the traced value passes through with its var
  // and chain.
  table["prim::unchecked_cast"] = [](Tracer&, Node*, Inputs& inputs) -> Results { return {inputs[0]}; };
  table["aten::__contains__"] = [](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
    if (inputs[0].kind != Traced::Kind::dict) tracer.fail(node, "'in' on a value that is no dictionary");
    return {constantScalar(dictEntry(tracer, node, inputs[0], inputs[1]) != nullptr)};
  };
}

}  // namespace sonmark::testing::conversion
