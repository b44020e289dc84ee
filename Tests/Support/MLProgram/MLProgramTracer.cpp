/*
 * Turns traced TorchScript operations into the text statements of an ML program. Each value
 * travels as a Traced, which holds its example value for every lane and, once it depends on the
 * input, the name of its MIL variable. Operations without such inputs are run on the examples and
 * folded, and the rest go to a registered lowering that emits statements. A tensor is a chain of
 * view steps over shared storage: reads replay the chain, while writes give the storage a new
 * variable and version, so that other views see the change and cached ones expire.
 */
#include "Support/MLProgram/MLProgramTracer.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numeric>
#include <cstdio>
#include <functional>
#include <sstream>

namespace sonmark::testing::conversion {

using torch::jit::Node;

// The table is created on the first call, so define can fill it during the static initialisation
// of other source files, whatever their order.
std::map<std::string, Lowering>& lowerings() {
  static std::map<std::string, Lowering> table;
  return table;
}

// Integers of every width become int32 and bfloat16 becomes fp32. The same narrowing has to happen
// to the data, which loweredType does for constants.
std::string milType(c10::ScalarType type) {
  switch (type) {
    case at::kHalf: return "fp16";
    case at::kDouble: return "fp64";
    case at::kFloat:
    case at::kBFloat16: return "fp32";
    case at::kBool: return "bool";
    default: return "int32";
  }
}

// The type a constant's data is converted to before it is written: half and bfloat16 widen to
// float, integers narrow to int32. The narrowing does not report lost bits, so constant checks
// int64 values itself.
c10::ScalarType loweredType(c10::ScalarType type) {
  switch (type) {
    case at::kHalf:
    case at::kBFloat16: return at::kFloat;
    case at::kFloat:
    case at::kDouble:
    case at::kBool: return type;
    default: return at::kInt;
  }
}

namespace {

// Hexadecimal notation keeps every bit: 0.5 is written as 0x1p-1. Unless wide is set, the value is
// rounded to float first, so the text is exactly the fp32 value. NaN is handled apart because
// printf may give it a sign.
std::string floatLiteral(double value, bool wide = false) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char text[64];
  std::snprintf(text, sizeof text, "%a", wide ? value : static_cast<double>(static_cast<float>(value)));
  return text;
}

// The wanted element type decides the form, not the type of the value: an integer 2 asked for as
// fp32 becomes fp32(0x1p+1).
std::string scalarLiteral(const c10::IValue& value, const std::string& element) {
  const auto scalar = value.toScalar();
  if (element == "bool") return std::string("bool(") + (scalar.toBool() ? "true" : "false") + ")";
  if (element == "int32") return "int32(" + std::to_string(scalar.toLong()) + ")";
  if (element == "fp64") return "fp64(" + floatLiteral(scalar.toDouble(), true) + ")";
  if (element == "fp32" || element == "fp16") return element + "(" + floatLiteral(scalar.toDouble()) + ")";
  throw ConversionError("no scalar literal of type " + element);
}

// Replays one view step on the example of one lane. Starts, ends and shapes are kept per lane,
// since an input-dependent index may differ between them, while dimensions are common to all
// lanes.
at::Tensor applyStep(const at::Tensor& tensor, const ViewStep& step, int lane) {
  switch (step.kind) {
    case ViewStep::Kind::select: return tensor.select(step.dim, step.starts.at(lane));
    case ViewStep::Kind::slice: return tensor.slice(step.dim, step.starts.at(lane), step.ends.at(lane), step.step);
    case ViewStep::Kind::unsqueeze: return tensor.unsqueeze(step.dim);
    case ViewStep::Kind::squeeze: {
      at::Tensor result = tensor;
      // From the last dimension to the first, so that a removal does not renumber those still to
      // go: {0, 2} on [1, 3, 1] gives [1, 3] and then [3]. The dims must therefore be in ascending
      // order.
      for (auto d = step.dims.rbegin(); d != step.dims.rend(); ++d) result = result.squeeze(*d);
      return result;
    }
    case ViewStep::Kind::permute: return tensor.permute(step.dims);
    case ViewStep::Kind::reshape: return tensor.reshape(step.shapes.at(lane));
    case ViewStep::Kind::identity: return tensor;
  }
  return tensor;
}

// The order {2, 0, 1} gives {1, 2, 0}. Entries index the result directly, so they must not be
// negative.
std::vector<int64_t> inversePermutation(const std::vector<int64_t>& order) {
  std::vector<int64_t> inverse(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) inverse[static_cast<std::size_t>(order[i])] = static_cast<int64_t>(i);
  return inverse;
}

}  // namespace

// A TorchScript float is a double in the IValue but counts as fp32 here. None, strings and other
// tags throw.
std::string scalarTypeName(const c10::IValue& value) {
  if (value.isBool()) return "bool";
  if (value.isInt()) return "int32";
  if (value.isDouble()) return "fp32";
  throw ConversionError("a scalar of type " + value.tagKind() + " has no MIL type");
}

// Rebuilds the plain IValue that one lane holds, the reverse of fromIValue. The static type is
// passed down because c10 lists and dicts carry their element types; where it is no list, tuple or
// dict type, Any is used, with string keys for a dict.
c10::IValue laneValue(const Traced& value, const c10::TypePtr& type, int lane) {
  switch (value.kind) {
    case Traced::Kind::scalar:
    case Traced::Kind::tensor: return value.ex.at(lane);
    case Traced::Kind::list: {
      c10::TypePtr element = c10::AnyType::get();
      if (auto list = type->cast<c10::ListType>()) element = list->getElementType();
      c10::impl::GenericList items(element);
      for (const auto& item : *value.items) items.push_back(laneValue(item, element, lane));
      return items;
    }
    case Traced::Kind::tuple: {
      std::vector<c10::IValue> items;
      const auto tuple = type->cast<c10::TupleType>();
      for (std::size_t i = 0; i < value.items->size(); ++i) {
        items.push_back(laneValue((*value.items)[i], tuple ? tuple->elements().at(i) : c10::AnyType::get(), lane));
      }
      return c10::ivalue::Tuple::create(std::move(items));
    }
    case Traced::Kind::dict: {
      const auto dict = type->cast<c10::DictType>();
      c10::impl::GenericDict entries(dict ? dict->getKeyType() : c10::StringType::get(),
                                     dict ? dict->getValueType() : c10::AnyType::get());
      for (const auto& [key, item] : *value.entries) {
        entries.insert(key, laneValue(item, dict ? dict->getValueType() : c10::AnyType::get(), lane));
      }
      return entries;
    }
  }
  return {};
}

// Follows the aten naming rule: add_ counts, while add does not, nor does a name with a leading
// underscore such as __and__.
bool inPlace(Node* node) {
  const std::string name = node->kind().toUnqualString();
  return node->kind().is_aten() && name.size() > 1 && name.back() == '_' && name.front() != '_';
}

// Compares the other lanes with lane 0 and goes through containers item by item. Identity is tried
// first, so lanes that share one object need no comparison. A single lane agrees with itself.
bool sameLanes(const Traced& value) {
  switch (value.kind) {
    case Traced::Kind::scalar:
    case Traced::Kind::tensor:
      for (int lane = 1; lane < static_cast<int>(value.ex.size()); ++lane) {
        if (!value.ex[lane].isSameIdentity(value.ex[0]) && !(value.ex[lane] == value.ex[0])) return false;
      }
      return true;
    case Traced::Kind::list:
    case Traced::Kind::tuple:
      for (const auto& item : *value.items) {
        if (!sameLanes(item)) return false;
      }
      return true;
    case Traced::Kind::dict:
      for (const auto& [key, item] : *value.entries) {
        if (!sameLanes(item)) return false;
      }
      return true;
  }
  return true;
}

bool isNone(const Traced& value) { return value.kind == Traced::Kind::scalar && value.ex.at(0).isNone(); }

bool anySymbolic(const Tracer& tracer, const Inputs& inputs) {
  return std::any_of(inputs.begin(), inputs.end(), [&](const Traced& value) { return tracer.symbolic(value); });
}

// One copy for each of the two example lanes.
Traced constantScalar(c10::IValue value) { return Tracer::scalarResult({value, value}); }

// Runs the node on the examples and wraps the outputs without a variable, which makes them
// constants. Nothing is emitted here; a statement appears once var is asked for the value. The
// outputs are indexed by lane first, then by output.
Results folded(Tracer& tracer, Node* node, Inputs& inputs) {
  const auto outputs = tracer.runLanes(node, inputs);
  Results results;
  for (std::size_t i = 0; i < node->outputs().size(); ++i) {
    std::vector<c10::IValue> lanes;
    for (const auto& lane : outputs) lanes.push_back(lane.at(i));
    results.push_back(tracer.fromIValue(lanes));
  }
  return results;
}

// Registers a lowering behind a check, so the lowering itself need not handle all-constant inputs.
// An in-place operation inside a branch reaches its lowering even on constants: folding emits no
// statement, so the program would hold no write that depends on the branch. A second definition of
// a name replaces the first.
void define(const std::string& name, Lowering lowering) {
  lowerings()[name] = [lowering = std::move(lowering)](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
    if (!anySymbolic(tracer, inputs) && !(inPlace(node) && tracer.insideBranch())) return folded(tracer, node, inputs);
    return lowering(tracer, node, inputs);
  };
}

// Lane 0 decides between tensor and scalar, so this suits outputs that are one of the two, not
// lists or dicts.
Traced result(Tracer& tracer, const Lanes& lanes, std::size_t index, const std::string& var) {
  std::vector<c10::IValue> values;
  for (const auto& lane : lanes) values.push_back(lane.at(index));
  if (values.at(0).isTensor()) return tracer.tensorResult(values, var);
  return Tracer::scalarResult(values, var);
}

// The name "x" never reaches the program: the Traced is built only to read its type, which depends
// on the examples alone.
std::string typeAt(Tracer& tracer, const Lanes& lanes, std::size_t index) {
  return tracer.typeOf(result(tracer, lanes, index, "x"));
}

// Cuts the element out of the type text: "tensor<fp32, [2, 3]>" gives "fp32", where 7 is the
// length of "tensor<". A scalar type is its own element.
std::string elementOf(const std::string& type) {
  if (type.rfind("tensor<", 0) != 0) return type;
  return type.substr(7, type.find(',') - 7);
}

std::string elementOf(const Tracer& tracer, const Traced& value) { return elementOf(tracer.typeOf(value)); }

// Keeps everything from the first comma on: "tensor<fp32, [2, 3]>" with bool gives "tensor<bool,
// [2, 3]>". Without a comma the type is a scalar, and the element is the whole type.
std::string withElement(const std::string& type, const std::string& element) {
  const auto comma = type.find(',');
  return comma == std::string::npos ? element : "tensor<" + element + type.substr(comma);
}

// Puts "?" at the flagged dimensions: "tensor<fp32, [2, 3]>" with {true} gives "tensor<fp32, [?,
// 3]>". Dimensions beyond the flags keep their size, and a scalar type comes back unchanged.
std::string withUnknownSizes(const std::string& type, const std::vector<bool>& unknown) {
  const auto open = type.find('[');
  const auto close = type.rfind(']');
  if (open == std::string::npos || close == std::string::npos) return type;
  std::vector<std::string> sizes;
  std::stringstream list(type.substr(open + 1, close - open - 1));
  for (std::string size; std::getline(list, size, ',');) sizes.push_back(size.substr(size.find_first_not_of(' ')));
  std::string text = type.substr(0, open + 1);
  for (std::size_t d = 0; d < sizes.size(); ++d) {
    text += (d > 0 ? ", " : "") + (d < unknown.size() && unknown[d] ? std::string("?") : sizes[d]);
  }
  return text + type.substr(close);
}

// Flags the entries of a shape argument whose size is settled only when the program runs:
// input-dependent ones, and -1, which is worked out from the other sizes. Anything but a list or
// tuple gives no flags, which withUnknownSizes takes as all known.
std::vector<bool> unknownSizes(const Tracer& tracer, const Traced& sizes) {
  if (sizes.kind != Traced::Kind::list && sizes.kind != Traced::Kind::tuple) return {};
  std::vector<bool> unknown;
  for (const auto& item : *sizes.items) {
    unknown.push_back(tracer.symbolic(item) || (item.kind == Traced::Kind::scalar && item.ex.at(0).isInt() &&
                                                item.ex.at(0).toInt() == -1));
  }
  return unknown;
}

// A constant scalar is written in the wanted type at once, so it needs no cast. Other values are
// cast only when their element type differs.
std::string as(Tracer& tracer, const Traced& value, const std::string& element) {
  if (value.kind == Traced::Kind::scalar && value.var.empty()) return tracer.scalarConstant(value.ex.at(0), element);
  const std::string v = tracer.var(value);
  const std::string type = tracer.typeOf(value);
  if (elementOf(type) == element) return v;
  return tracer.emit("cast", {{"dtype", "string(\"" + element + "\")"}, {"x", v}}, withElement(type, element));
}

// Throws on an input-dependent value, because its example would otherwise be fixed into the
// program as if it held for every input.
int64_t integer(const Traced& value) {
  if (!value.var.empty()) throw ConversionError("an input-dependent value where a constant is needed");
  return value.ex.at(0).toInt();
}

// A lone scalar reads as a list of one, so an axis given as 1 or as [1] comes out the same. List
// items go through integer and throw when they depend on the input.
std::vector<int64_t> integers(const Traced& value) {
  if (value.kind == Traced::Kind::scalar) return {value.ex.at(0).toInt()};
  std::vector<int64_t> values;
  for (const auto& item : *value.items) values.push_back(integer(item));
  return values;
}

// Axis -1 at rank 4 becomes 3. The range is not checked.
int64_t normalized(int64_t axis, int64_t rank) { return axis < 0 ? axis + rank : axis; }

std::string joined(const std::vector<std::string>& parts) {
  std::string text = "(";
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i > 0 ? ", " : "") + parts[i];
  return text + ")";
}

// Tells whether a value depends on the input, containers by their items. Storage that prepareWrite
// has given a variable counts as well: from then on its value is in the program and no longer a
// constant to fold.
bool Tracer::symbolic(const Traced& value) const {
  switch (value.kind) {
    case Traced::Kind::scalar: return !value.var.empty();
    case Traced::Kind::tensor:
      // A constant viewed at an input-dependent index depends on the input too.
      return !value.storage->var.empty() ||
             std::any_of(value.chain.begin(), value.chain.end(), [](const ViewStep& step) {
               return !step.startVar.empty() || !step.endVar.empty() || !step.shapeVar.empty();
             });
    case Traced::Kind::list:
    case Traced::Kind::tuple:
      for (const auto& item : *value.items) {
        if (symbolic(item)) return true;
      }
      return false;
    case Traced::Kind::dict:
      for (const auto& [key, item] : *value.entries) {
        if (symbolic(item)) return true;
      }
      return false;
  }
  return false;
}

// The node may be null, and then the message has no location. The source excerpt ends at its first
// line break or after 120 characters, whichever comes first.
void Tracer::fail(Node* node, const std::string& cause) const {
  std::ostringstream where;
  if (node != nullptr) {
    where << ", at " << node->kind().toQualString();
    if (node->sourceRange().source()) {
      const auto text = node->sourceRange().text();
      const std::string line(text.begin(), text.end());
      where << " (" << line.substr(0, std::min<std::size_t>(line.find('\n'), 120)) << ")";
    }
  }
  throw ConversionError("Cannot convert the fixture '" + modelName_ + "' into an ML program" + where.str() + ": " + cause);
}

// A dimension is fixed only where all lanes agree: [2, 3] and [2, 5] give [2, ?]. Should the ranks
// differ, every dimension of lane 0 becomes "?", and the rank test comes first so that size(d) is
// not asked for a missing dimension. Rank 0 is written as the bare element type.
std::string Tracer::typeOfLanes(const std::vector<at::Tensor>& lanes) const {
  const at::Tensor& first = lanes.at(0);
  const std::string element = milType(first.scalar_type());
  if (first.dim() == 0) return element;
  std::string text = "tensor<" + element + ", [";
  for (int64_t d = 0; d < first.dim(); ++d) {
    bool same = true;
    for (const auto& lane : lanes) same = same && lane.dim() == first.dim() && lane.size(d) == first.size(d);
    text += (d > 0 ? ", " : "") + (same ? std::to_string(first.size(d)) : std::string("?"));
  }
  return text + "]>";
}

std::string Tracer::typeOf(const Traced& value) const {
  if (value.kind == Traced::Kind::tensor) {
    std::vector<at::Tensor> lanes;
    for (const auto& lane : value.ex) lanes.push_back(lane.toTensor());
    return typeOfLanes(lanes);
  }
  if (value.kind == Traced::Kind::scalar) return scalarTypeName(value.ex.at(0));
  throw ConversionError("a " + std::string(value.kind == Traced::Kind::list ? "list" : "structure") +
                        " has no MIL type");
}

// Appends one statement such as: fp32 n = squeeze(axes = a, x = b)[name = string("n")]; and
// returns n. Calls nested in args run first, so the constants they emit stand ahead of this
// statement. With an empty type the statement declares nothing, and the returned name is only its
// label.
std::string Tracer::emit(const std::string& op, const std::vector<std::pair<std::string, std::string>>& args,
                         const std::string& type) {
  const std::string name = newName();
  std::string text = type.empty() ? "" : type + " " + name + " = ";
  text += op + "(";
  for (std::size_t i = 0; i < args.size(); ++i) text += (i > 0 ? ", " : "") + args[i].first + " = " + args[i].second;
  text += ")[name = string(\"" + name + "\")];";
  statements_.push_back(std::move(text));
  return name;
}

// Like emit, with one declared variable per type to the left of the equals sign. The statement is
// labelled with the first name, so types must not be empty.
std::vector<std::string> Tracer::emitMany(const std::string& op,
                                         const std::vector<std::pair<std::string, std::string>>& args,
                                         const std::vector<std::string>& types) {
  std::vector<std::string> names;
  std::string text;
  for (const auto& type : types) {
    names.push_back(newName());
    text += (text.empty() ? "" : ", ") + type + " " + names.back();
  }
  text += " = " + op + "(";
  for (std::size_t i = 0; i < args.size(); ++i) text += (i > 0 ? ", " : "") + args[i].first + " = " + args[i].second;
  text += ")[name = string(\"" + names.front() + "\")];";
  statements_.push_back(std::move(text));
  return names;
}

// Gives constant storage a variable, without which writeThrough throws. Call it before the
// operation runs on the examples: storage made by tensorResult shares their memory, so afterwards
// the constant would already hold the written values.
void Tracer::prepareWrite(const Traced& view) {
  if (view.storage->var.empty()) view.storage->var = constant(view.storage->base.at(0));
}

std::string Tracer::scalarConstant(const c10::IValue& value) { return scalarConstant(value, scalarTypeName(value)); }

// The literal is the cache key and includes the type, so int32(1) and bool(true) stay separate
// while a repeated int32(1) reuses its variable.
std::string Tracer::scalarConstant(const c10::IValue& value, const std::string& element) {
  const std::string literal = scalarLiteral(value, element);
  auto found = constants_.find(literal);
  if (found != constants_.end()) return found->second;
  const std::string name = newName();
  statements_.push_back(element + " " + name + " = const()[name = string(\"" + name +
                        "\"), val = " + literal + "];");
  constants_[literal] = name;
  return name;
}

// The values become int32 before constant sees them, and its range check looks at int64 tensors
// only, so they have to fit already.
std::string Tracer::intsConstant(const std::vector<int64_t>& values) {
  return constant(at::tensor(values, at::kInt));
}

// Chooses one of three forms. Rank 0 becomes a scalar constant, more than 16 floating-point values
// go to the weight file, and the rest is written inline and shared between equal constants.
// Integers and booleans stay inline at any size.
std::string Tracer::constant(const at::Tensor& source) {
  at::Tensor tensor = source.detach().to(loweredType(source.scalar_type())).contiguous();
  // Passing through double loses nothing, as it holds every int32 and float exactly.
  if (tensor.dim() == 0) return scalarConstant(tensor.item().toDouble(), milType(tensor.scalar_type()));
  // Checked on the source, because the narrowed copy has already lost the high bits. The numel
  // test keeps max and min away from an empty tensor, on which they throw.
  if (source.scalar_type() == at::kLong) {
    const auto wide = source.detach().contiguous();
    if (wide.numel() > 0 && (wide.max().item<int64_t>() > INT32_MAX || wide.min().item<int64_t>() < INT32_MIN)) {
      throw ConversionError("an int64 constant does not fit into int32");
    }
  }
  const std::string type = typeOfLanes({tensor});
  std::string value;
  const bool floating = tensor.scalar_type() == at::kFloat || tensor.scalar_type() == at::kDouble;
  const bool wide = tensor.scalar_type() == at::kDouble;
  if (floating && tensor.numel() > 16) {
    if (wide) {
      // Weight files hold no doubles: the values go in as fp32, widened once loaded.
      const std::string narrow = constant(tensor.to(at::kFloat));
      return emit("cast", {{"dtype", "string(\"fp64\")"}, {"x", narrow}}, type);
    }
    // A copy: the examples this constant came from may still be written in place.
    blobs_.emplace_back("", tensor.clone());
    // The place in the weight file is not known yet, so the text holds a marker with the index
    // into blobs_: the first blob is written as @BLOB0@.
    value = type + "(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(@BLOB" +
            std::to_string(blobs_.size() - 1) + "@)))";
  } else {
    const auto flat = tensor.reshape({-1});
    auto item = [&](int64_t i) -> std::string {
      if (floating) return floatLiteral(flat[i].item<double>(), wide);
      if (tensor.scalar_type() == at::kBool) return flat[i].item<bool>() ? "true" : "false";
      return std::to_string(flat[i].item<int32_t>());
    };
    // Rows of rows, one level of brackets per dimension.
    std::function<std::string(int64_t, int64_t)> rows = [&](int64_t dim, int64_t offset) {
      // The number of elements in one entry of this dimension. For shape [2, 3] it is 3 at
      // dimension 0, so row 1 starts at offset 3 and the text becomes [[a, b, c], [d, e, f]].
      int64_t stride = 1;
      for (int64_t d = dim + 1; d < tensor.dim(); ++d) stride *= tensor.size(d);
      std::string text = "[";
      for (int64_t i = 0; i < tensor.size(dim); ++i) {
        if (i > 0) text += ", ";
        text += dim + 1 == tensor.dim() ? item(offset + i) : rows(dim + 1, offset + i * stride);
      }
      return text + "]";
    };
    value = type + "(" + rows(0, 0) + ")";
    auto found = constants_.find(value);
    if (found != constants_.end()) return found->second;
  }
  const std::string name = newName();
  statements_.push_back(type + " " + name + " = const()[name = string(\"" + name + "\"), val = " + value + "];");
  // Weight file constants are not remembered: their text contains their own blob index, so no
  // later constant could match it.
  if (!(floating && tensor.numel() > 16)) constants_[value] = name;
  return name;
}

// Yields a one-dimensional int32 vector for arguments such as shapes. A tensor is used as it is, a
// scalar becomes a vector of one, and a constant list becomes one constant. A mixed list is joined
// from pieces of one element each: [2, n, 5] turns into a concat of [2], n reshaped to [1], and
// [5], with type tensor<int32, [3]>.
std::string Tracer::intVector(const Traced& list) {
  if (list.kind == Traced::Kind::tensor) return var(list);
  if (list.kind != Traced::Kind::list && list.kind != Traced::Kind::tuple) {
    if (list.kind == Traced::Kind::scalar && list.var.empty()) return intsConstant({list.ex.at(0).toInt()});
    const std::string one = intsConstant({1});
    return emit("reshape", {{"shape", one}, {"x", var(list)}}, "tensor<int32, [1]>");
  }
  if (!symbolic(list)) {
    std::vector<int64_t> values;
    for (const auto& item : *list.items) values.push_back(item.ex.at(0).toInt());
    return intsConstant(values);
  }
  std::vector<std::string> parts;
  const std::string one = intsConstant({1});
  for (const auto& item : *list.items) {
    if (item.var.empty()) {
      parts.push_back(intsConstant({item.ex.at(0).toInt()}));
    } else {
      std::string v = item.var;
      if (typeOf(item) != "int32") v = emit("cast", {{"dtype", "string(\"int32\")"}, {"x", v}}, "int32");
      parts.push_back(emit("reshape", {{"shape", one}, {"x", v}}, "tensor<int32, [1]>"));
    }
  }
  const std::string axis = scalarConstant(int64_t{0});
  const std::string interleave = scalarConstant(false);
  return emit("concat", {{"axis", axis}, {"interleave", interleave}, {"values", joined(parts)}},
              "tensor<int32, [" + std::to_string(parts.size()) + "]>");
}

// The point where a value becomes a name in the program. Constants are written when something
// first reads them here, so folded values that nobody uses leave no statement. Lists and dicts
// throw, since MIL has no single variable for them.
std::string Tracer::var(const Traced& value) {
  if (value.kind == Traced::Kind::scalar) return value.var.empty() ? scalarConstant(value.ex.at(0)) : value.var;
  if (value.kind != Traced::Kind::tensor) throw ConversionError("a list or structure is used where MIL needs a tensor");
  if (!symbolic(value)) return constant(value.example());
  return viewVar(value);
}

// Emits the operation for one view step and returns its variable, or the input itself where the
// step changes nothing. The lanes before and after the step supply rank and type. Constant indices
// and shapes are read from lane 0.
std::string Tracer::applyView(const std::string& input, const ViewStep& step, const std::vector<at::Tensor>& inLanes,
                              const std::vector<at::Tensor>& outLanes) {
  const std::string type = typeOfLanes(outLanes);
  const int64_t rank = inLanes.at(0).dim();
  switch (step.kind) {
    case ViewStep::Kind::identity: return input;
    case ViewStep::Kind::select: {
      // An index known only at run time goes to gather, whose scalar index drops the dimension
      // just as select does.
      if (!step.startVar.empty()) {
        return emit("gather", {{"axis", scalarConstant(step.dim)}, {"indices", step.startVar},
                               {"validate_indices", scalarConstant(false)}, {"x", input}},
                    type);
      }
      // A set mask means that the whole dimension is taken and its begin or end is ignored.
      // Selecting index 2 of dimension 1 at rank 3 gives begin [0, 2, 0], end [0, 3, 0], masks [1,
      // 0, 1] and squeeze [0, 1, 0].
      std::vector<int64_t> begin(rank, 0), end(rank, 0), mask(rank, 1), squeeze(rank, 0);
      begin[step.dim] = step.starts.at(0);
      end[step.dim] = step.starts.at(0) + 1;
      mask[step.dim] = 0;
      squeeze[step.dim] = 1;
      std::vector<int64_t> endMask = mask;
      if (end[step.dim] == 0) endMask[step.dim] = 1;  // the last element, counted from the end
      return emit("slice_by_index", {{"begin", intsConstant(begin)}, {"begin_mask", boolsConstant(mask)}, {"end", intsConstant(end)},
                                     {"end_mask", boolsConstant(endMask)}, {"squeeze_mask", boolsConstant(squeeze)}, {"x", input}},
                  type);
    }
    case ViewStep::Kind::slice: {
      std::vector<int64_t> stride(rank, 1), beginMask(rank, 1), endMask(rank, 1);
      beginMask[step.dim] = 0;
      endMask[step.dim] = 0;
      stride[step.dim] = step.step;
      std::vector<Index> begin(rank), end(rank);
      begin[step.dim] = {step.starts.at(0), step.startVar};
      // TorchScript passes the largest int64 for a slice without an end, which does not fit into
      // int32. From INT32_MAX on, the end is therefore masked and the slice runs to the end of the
      // dimension.
      if (!step.endVar.empty() || step.ends.at(0) < INT32_MAX) {
        end[step.dim] = {step.ends.at(0), step.endVar};
      } else {
        endMask[step.dim] = 1;
      }
      const std::string beginVar = indexVector(begin), endVar = indexVector(end);
      return emit("slice_by_index", {{"begin", beginVar}, {"begin_mask", boolsConstant(beginMask)}, {"end", endVar},
                                     {"end_mask", boolsConstant(endMask)}, {"stride", intsConstant(stride)}, {"x", input}},
                  type);
    }
    case ViewStep::Kind::unsqueeze:
      return emit("expand_dims", {{"axes", intsConstant({step.dim})}, {"x", input}}, type);
    case ViewStep::Kind::squeeze:
      // With no dimension to drop the view equals its input. A squeeze without axes would instead
      // remove every dimension of size 1.
      if (step.dims.empty()) return input;
      return emit("squeeze", {{"axes", intsConstant(step.dims)}, {"x", input}}, type);
    case ViewStep::Kind::permute: return emit("transpose", {{"perm", intsConstant(step.dims)}, {"x", input}}, type);
    case ViewStep::Kind::reshape: {
      // Sizes flagged as unknown are typed "?" even when the examples agree on them, since the
      // program computes them from its input.
      const std::string shape = step.shapeVar.empty() ? intsConstant(step.shapes.at(0)) : step.shapeVar;
      return emit("reshape", {{"shape", shape}, {"x", input}}, withUnknownSizes(type, step.unknown));
    }
  }
  return input;
}

// Materialises a view of the storage's current value and remembers it. The key holds the storage,
// its version and every step, so a repeated read costs no new statements, and a read after a write
// misses the old entry because assign has raised the version.
std::string Tracer::viewVar(const Traced& value) {
  const auto& storage = *value.storage;
  if (value.chain.empty()) return storage.var;
  std::ostringstream key;
  key << static_cast<const void*>(&storage) << '/' << storage.version;
  for (const auto& step : value.chain) {
    // Each list has a separator of its own, so different chains do not share a key: start 1 with
    // end 2 adds ",1;2", while starts 1 and 2 add ",1,2".
    key << '|' << static_cast<int>(step.kind) << ',' << step.dim << ',' << step.startVar << ',' << step.endVar << ','
        << step.shapeVar << ',' << step.step;
    for (auto s : step.starts) key << ',' << s;
    for (auto e : step.ends) key << ';' << e;
    for (auto d : step.dims) key << ':' << d;
    for (const auto& shape : step.shapes) {
      for (auto s : shape) key << '.' << s;
    }
  }
  auto found = views_.find(key.str());
  if (found != views_.end()) return found->second;
  // Storage without a variable gets here when a constant is viewed at an input-dependent index.
  // The constant is then written whole and the steps run in the program.
  std::string current = storage.var.empty() ? constant(storage.base.at(0)) : storage.var;
  std::vector<at::Tensor> lanes = storage.base;
  for (const auto& step : value.chain) {
    std::vector<at::Tensor> next;
    // The base examples go through the same steps, so that applyView has the types on both sides
    // of each one.
    for (std::size_t lane = 0; lane < lanes.size(); ++lane) next.push_back(applyStep(lanes[lane], step, static_cast<int>(lane)));
    current = applyView(current, step, lanes, next);
    lanes = std::move(next);
  }
  views_[key.str()] = current;
  return current;
}

// One constant when every entry is known, otherwise a concat of one-element pieces. An entry with
// a variable ignores its value, and the variable must already be an int32 scalar, as no cast is
// added here.
std::string Tracer::indexVector(const std::vector<Index>& entries) {
  std::vector<int64_t> values;
  bool known = true;
  for (const auto& entry : entries) {
    values.push_back(entry.value);
    known = known && entry.var.empty();
  }
  if (known) return intsConstant(values);
  const std::string one = intsConstant({1});
  std::vector<std::string> parts;
  for (const auto& entry : entries) {
    parts.push_back(entry.var.empty() ? intsConstant({entry.value})
                                      : emit("reshape", {{"shape", one}, {"x", entry.var}}, "tensor<int32, [1]>"));
  }
  return emit("concat", {{"axis", scalarConstant(int64_t{0})}, {"interleave", scalarConstant(false)}, {"values", joined(parts)}},
              "tensor<int32, [" + std::to_string(entries.size()) + "]>");
}

// Masks are kept as integers while they are built: {1, 0} becomes [true, false].
std::string Tracer::boolsConstant(const std::vector<int64_t>& values) {
  return constant(at::tensor(values).to(at::kBool));
}

// Returns the variable of the whole base after the write, or nothing when the steps do not form
// one region, which writeThrough then handles step by step. Any step besides select, slice and
// identity rules a region out.
std::optional<std::string> Tracer::writeRegion(const std::string& base, const std::vector<at::Tensor>& baseLanes,
                                               const std::vector<ViewStep>& steps, const std::string& value,
                                               const std::vector<at::Tensor>& valueLanes) {
  // Selects and slices, each on a dimension of its own, are one region of the tensor they view:
  // one slice_update writes it, where a write per view would copy each view.
  const int64_t rank = baseLanes.at(0).dim();
  // Maps the dimensions of the current view to those of the base, as each select removes one. On a
  // [4, 5, 6] base, select(0, 2) leaves {1, 2}, so a following slice of dimension 0 from 1 to 3
  // lands on base dimension 1. The region begins at [2, 1, 0] with begin mask [0, 0, 1].
  std::vector<int64_t> dims(static_cast<std::size_t>(rank));
  std::iota(dims.begin(), dims.end(), 0);
  std::vector<Index> begins(rank), ends(rank);
  std::vector<int64_t> stride(rank, 1), beginMask(rank, 1), endMask(rank, 1), selected;
  for (const auto& step : steps) {
    if (step.kind == ViewStep::Kind::identity) continue;
    if (step.kind != ViewStep::Kind::select && step.kind != ViewStep::Kind::slice) return std::nullopt;
    const int64_t d = dims.at(static_cast<std::size_t>(step.dim));
    // A second slice of the same dimension would need its bounds combined with the first, so it
    // gives up. The begin mask catches a slice with an open end, which leaves the end mask set.
    if (beginMask[d] == 0 || endMask[d] == 0) return std::nullopt;
    beginMask[d] = 0;
    if (step.kind == ViewStep::Kind::select) {
      if (step.startVar.empty()) {
        int64_t index = step.starts.at(0);
        // Index -1 in a dimension of size 5 becomes 4, with end 5. Left negative, the end would be
        // 0 and the region empty.
        if (index < 0) index += baseLanes.at(0).size(d);
        begins[d] = {index, {}};
        ends[d] = {index + 1, {}};
      } else {
        begins[d] = {0, step.startVar};
        ends[d] = {0, emit("add", {{"x", step.startVar}, {"y", scalarConstant(int64_t{1})}}, "int32")};
      }
      endMask[d] = 0;
      selected.push_back(d);
      dims.erase(dims.begin() + step.dim);
    } else {
      begins[d] = {step.starts.at(0), step.startVar};
      if (!step.endVar.empty() || step.ends.at(0) < INT32_MAX) {
        ends[d] = {step.ends.at(0), step.endVar};
        endMask[d] = 0;
      }
      stride[d] = step.step;
    }
  }
  std::string update = value;
  if (!selected.empty()) {
    // The value lacks the selected dimensions, while slice_update wants the rank of the base. In
    // ascending order each one lands at its base position: {0, 2} takes [5] to [1, 5] and then [1,
    // 5, 1]. With 2 first, unsqueeze would be out of range for rank 1.
    std::sort(selected.begin(), selected.end());
    std::vector<at::Tensor> expanded;
    for (at::Tensor lane : valueLanes) {
      for (const int64_t d : selected) lane = lane.unsqueeze(d);
      expanded.push_back(lane);
    }
    update = emit("expand_dims", {{"axes", intsConstant(selected)}, {"x", value}}, typeOfLanes(expanded));
  }
  return emit("slice_update", {{"begin", indexVector(begins)}, {"begin_mask", boolsConstant(beginMask)},
                               {"end", indexVector(ends)}, {"end_mask", boolsConstant(endMask)},
                               {"stride", intsConstant(stride)}, {"update", update}, {"x", base}},
              typeOfLanes(baseLanes));
}

// MIL variables cannot be changed, so a write builds the whole storage anew and makes that its
// variable; other views pick it up on their next read. The value must already have the shape of
// the view, and prepareWrite must have run.
void Tracer::writeThrough(Traced& view, const std::string& value) {
  auto& storage = *view.storage;
  if (storage.var.empty()) throw ConversionError("a write into a constant was not prepared");
  std::vector<at::Tensor> viewLanes;
  for (const auto& lane : view.ex) viewLanes.push_back(lane.toTensor());
  if (!view.chain.empty()) {
    if (const auto updated = writeRegion(storage.var, storage.base, view.chain, value, viewLanes)) {
      assign(view.storage, *updated);
      return;
    }
  }
  // The views' values before the write, outermost first.
  std::vector<std::string> vars{storage.var};
  std::vector<std::vector<at::Tensor>> lanes{storage.base};
  for (const auto& step : view.chain) {
    std::vector<at::Tensor> next;
    for (std::size_t lane = 0; lane < lanes.back().size(); ++lane) {
      next.push_back(applyStep(lanes.back()[lane], step, static_cast<int>(lane)));
    }
    vars.push_back(applyView(vars.back(), step, lanes.back(), next));
    lanes.push_back(std::move(next));
  }
  std::string updated = value;
  // Walks the chain backwards: each turn takes the updated result of step k and produces the
  // updated tensor that step k viewed. vars[k] and lanes[k] describe that tensor before the write.
  // For two steps, k is 1 and then 0.
  for (std::size_t k = view.chain.size(); k-- > 0;) {
    const auto& step = view.chain[k];
    const std::string& outer = vars[k];
    const std::string type = typeOfLanes(lanes[k]);
    const int64_t rank = lanes[k].at(0).dim();
    switch (step.kind) {
      case ViewStep::Kind::identity: break;
      case ViewStep::Kind::unsqueeze:
        updated = emit("squeeze", {{"axes", intsConstant({step.dim})}, {"x", updated}}, type);
        break;
      case ViewStep::Kind::squeeze:
      case ViewStep::Kind::reshape: {
        // Back to the shape the viewed tensor has when the program runs.
        const std::string shape = emit("shape", {{"x", outer}}, "tensor<int32, [" + std::to_string(rank) + "]>");
        // Typed with every size unknown, because the shape is read from the viewed tensor at run
        // time.
        updated = emit("reshape", {{"shape", shape}, {"x", updated}},
                       withUnknownSizes(type, std::vector<bool>(static_cast<std::size_t>(rank), true)));
        break;
      }
      case ViewStep::Kind::permute:
        updated = emit("transpose", {{"perm", intsConstant(inversePermutation(step.dims))}, {"x", updated}}, type);
        break;
      case ViewStep::Kind::select:
      case ViewStep::Kind::slice:
        // The result is present without a check: a single select or slice meets neither of the
        // cases in which writeRegion gives up.
        updated = *writeRegion(outer, lanes[k], {step}, updated, lanes[k + 1]);
        break;
    }
  }
  assign(view.storage, updated);
}

// Dict entries are a vector in insertion order, so the lookup is a linear search. The returned
// Traced is a copy that still shares its storage with the entry.
std::optional<Traced> entryOf(const Tracer::Entries& entries, const c10::IValue& key) {
  for (const auto& [k, value] : *entries) {
    if (k == key) return value;
  }
  return std::nullopt;
}

// An empty value removes the key, or does nothing if it is absent. An existing key keeps its
// position and a new one goes to the end. Passing back what entryOf returned earlier thus restores
// that key, present or absent. The return after erase matters, since the iterator is no longer
// valid.
void setEntry(const Tracer::Entries& entries, const c10::IValue& key, const std::optional<Traced>& value) {
  for (auto entry = entries->begin(); entry != entries->end(); ++entry) {
    if (entry->first == key) {
      if (value) {
        entry->second = *value;
      } else {
        entries->erase(entry);
      }
      return;
    }
  }
  if (value) entries->emplace_back(key, *value);
}

// Records what a key held before its first write in the innermost journal, so it has to be called
// before the entry changes. Later writes to the same key of the same dict are skipped, as they
// would record a value from after that point. An empty record means that the key was absent.
void Tracer::noteEntryWrite(const Entries& entries, const c10::IValue& key) {
  if (entryJournals_.empty()) return;
  auto& journal = entryJournals_.back();
  for (const auto& write : journal) {
    if (write.entries == entries && write.key == key) return;
  }
  journal.push_back({entries, key, entryOf(entries, key)});
}

// Replaces the storage's value. The innermost journal keeps only the variable from before the
// first write, noted ahead of the change. Raising the version is what makes viewVar stop using
// views of the old value.
void Tracer::assign(const std::shared_ptr<Storage>& storage, const std::string& var) {
  if (!journals_.empty()) {
    auto& journal = journals_.back();
    const bool seen = std::any_of(journal.begin(), journal.end(), [&](const auto& entry) { return entry.first == storage; });
    if (!seen) journal.emplace_back(storage, storage->var);
  }
  storage->var = var;
  ++storage->version;
}

// Without a variable the scalar is a constant, and its examples are its value.
Traced Tracer::scalarResult(std::vector<c10::IValue> lanes, std::string var) {
  Traced traced;
  traced.kind = Traced::Kind::scalar;
  traced.ex = std::move(lanes);
  traced.var = std::move(var);
  return traced;
}

// Starts new storage with an empty view chain, so a write to the result does not replace the
// variable of any other value. The base tensors are handles to the examples, not copies, and an
// in-place run on the examples changes them too.
Traced Tracer::tensorResult(const std::vector<c10::IValue>& lanes, const std::string& var) {
  Traced traced;
  traced.kind = Traced::Kind::tensor;
  traced.ex = lanes;
  traced.storage = std::make_shared<Storage>();
  for (const auto& lane : lanes) traced.storage->base.push_back(lane.toTensor());
  traced.storage->var = var;
  return traced;
}

Traced Tracer::tensorResult(const std::vector<std::vector<c10::IValue>>& outputs, std::size_t index,
                            const std::string& var) {
  std::vector<c10::IValue> lanes;
  for (const auto& lane : outputs) lanes.push_back(lane.at(index));
  return tensorResult(lanes, var);
}

// Wraps the values of all lanes as constants, containers recursively. Lane 0 sets the structure: a
// list or tuple of another length in a later lane throws, and so does a dict that lacks one of its
// keys. Whatever is no tensor, list, tuple or dict, None and strings included, becomes a scalar.
Traced Tracer::fromIValue(const std::vector<c10::IValue>& lanes) {
  const c10::IValue& first = lanes.at(0);
  if (first.isTensor()) return tensorResult(lanes, "");
  if (first.isList() || first.isTuple()) {
    Traced traced;
    traced.kind = first.isList() ? Traced::Kind::list : Traced::Kind::tuple;
    traced.items = std::make_shared<std::vector<Traced>>();
    const std::size_t count = first.isList() ? first.toListRef().size() : first.toTupleRef().elements().size();
    for (std::size_t i = 0; i < count; ++i) {
      std::vector<c10::IValue> items;
      for (const auto& lane : lanes) {
        const auto& elements = lane.isList() ? lane.toListRef() : lane.toTupleRef().elements();
        if (elements.size() != count) throw ConversionError("a list's length changes with the inputs");
        items.push_back(elements[i]);
      }
      traced.items->push_back(fromIValue(items));
    }
    return traced;
  }
  if (first.isGenericDict()) {
    Traced traced;
    traced.kind = Traced::Kind::dict;
    traced.entries = std::make_shared<std::vector<std::pair<c10::IValue, Traced>>>();
    for (const auto& entry : first.toGenericDict()) {
      std::vector<c10::IValue> items;
      for (const auto& lane : lanes) items.push_back(lane.toGenericDict().at(entry.key()));
      traced.entries->emplace_back(entry.key(), fromIValue(items));
    }
    return traced;
  }
  return scalarResult(lanes);
}

}  // namespace sonmark::testing::conversion
