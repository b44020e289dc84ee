// Compressed weights: the constexpr ops, folded once at load into the weights they stand for,
// and the quantize and dequantize of activations, which run with the program. The constexpr ops
// come in two forms: up to iOS17 their parameters are attributes (lookup tables of one table with
// packed indices, packed sparse masks, affine dequantisation), from iOS18 they are inputs (per-
// group tables and vector palettes indexed by sub-byte tensors, masks of uint1, blockwise scales).
// Every shape and size the weight file drives is checked before anything is read from it.

// First: under clang, ATen's List.h needs IValue complete before another libtorch header includes it.
#include <ATen/core/ivalue.h>
#include <torch/script.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "Sonmark/Platform/CoreML/WeightFile.h"
#include "Sonmark/Platform/ModelRuntime/MLProgram/MLProgramLowering.h"

namespace sonmark::mlprogram {

namespace {

using coreml::DataType;

std::string shapeText(at::IntArrayRef shape) { return scriptIntegers(shape.vec()); }

std::string typeNames(std::initializer_list<DataType> types) {
  std::string text;
  std::size_t index = 0;
  for (const DataType type : types) {
    if (index > 0) text += index + 1 == types.size() ? " or " : ", ";
    text += coreml::dataTypeName(type);
    ++index;
  }
  return text;
}

// A parameter of an op known at load, from its input (iOS18 and the activation ops) or its
// attribute (the constexpr ops up to iOS17): the value and the type the program declares.
struct Parameter {
  std::string name;
  const at::Tensor* value = nullptr;
  const coreml::ValueType* type = nullptr;

  explicit operator bool() const { return value != nullptr; }
  DataType dataType() const { return type->dataType; }
  int64_t rank() const { return value->dim(); }
  at::IntArrayRef shape() const { return value->sizes(); }
};

Parameter parameter(const OperationLowering& op, std::string_view name, std::initializer_list<DataType> allowed,
                    bool required = true) {
  Parameter found{std::string(name)};
  if (op.operation().input(name) != nullptr) {
    const LoweredValue& value = op.input(name);
    found.value = value.constant.get();
    found.type = &value.type;
  } else if (const coreml::Value* attribute = op.operation().attribute(name)) {
    found.value = op.constant(name);
    found.type = &attribute->type;
  } else {
    if (required) op.fail("the parameter '" + found.name + "' is missing");
    return found;
  }
  if (found.value == nullptr) op.fail("'" + found.name + "' must be known at load");
  if (!found.type->isTensor() || std::find(allowed.begin(), allowed.end(), found.dataType()) == allowed.end()) {
    op.fail("'" + found.name + "' is " + coreml::typeDescription(*found.type) + "; its elements must be " +
            typeNames(allowed));
  }
  return found;
}

int64_t axisOf(const OperationLowering& op, int64_t axis, int64_t rank, const std::string& name) {
  return normalizedAxis(op, axis, rank, "'" + name + "'");
}

int64_t elementsOf(const OperationLowering& op, at::IntArrayRef shape) {
  const auto count = coreml::elementCount(shape.vec());
  if (!count) op.fail("the shape " + shapeText(shape) + " has a negative size or too many elements");
  return *count;
}

at::Tensor bytesOf(const at::Tensor& value) { return value.to(at::kByte).contiguous(); }

// A fresh float32 copy: the decoders write into it, and the cached tensors they read stay intact.
at::Tensor floatCopy(const at::Tensor& value) {
  at::Tensor copy = at::empty(value.sizes(), at::kFloat);
  copy.copy_(value);
  return copy;
}

// The value as the program holds it: results declared fp16 or bf16 are rounded to it, as the
// weights they stand for are, although they are computed in float32.
at::Tensor declaredPrecision(at::Tensor value, DataType type) {
  if (type == DataType::float16) return value.to(at::kHalf).to(at::kFloat);
  if (type == DataType::bfloat16) return value.to(at::kBFloat16).to(at::kFloat);
  return value;
}

// Calls visit(element, block) for each element of `shape` in row-major order, `block` being the
// row-major index of the element's block when `counts[d]` blocks of shape[d] / counts[d]
// elements divide each dimension.
template <typename Visit>
void forEachElement(at::IntArrayRef shape, at::IntArrayRef counts, Visit&& visit) {
  const std::size_t rank = shape.size();
  if (rank == 0) {
    visit(int64_t{0}, int64_t{0});
    return;
  }
  if (std::find(shape.begin(), shape.end(), 0) != shape.end()) return;
  // The part of the block index each position along a dimension contributes.
  std::vector<std::vector<int64_t>> parts(rank);
  int64_t stride = 1;
  for (std::size_t d = rank; d-- > 0;) {
    const int64_t block = shape[d] / counts[d];
    parts[d].resize(static_cast<std::size_t>(shape[d]));
    for (int64_t x = 0; x < shape[d]; ++x) parts[d][static_cast<std::size_t>(x)] = x / block * stride;
    stride *= counts[d];
  }
  std::vector<int64_t> position(rank, 0);
  const std::vector<int64_t>& last = parts[rank - 1];
  int64_t element = 0;
  while (true) {
    int64_t row = 0;
    for (std::size_t d = 0; d + 1 < rank; ++d) row += parts[d][static_cast<std::size_t>(position[d])];
    for (const int64_t part : last) visit(element++, row + part);
    if (rank == 1) return;
    std::size_t d = rank - 1;
    while (true) {
      --d;
      if (++position[d] < shape[d]) break;
      position[d] = 0;
      if (d == 0) return;
    }
  }
}

// The block counts of a scale (or offset, or table) that must divide `shape` evenly.
void checkBlocks(const OperationLowering& op, const Parameter& blocks, at::IntArrayRef shape, at::IntArrayRef counts,
                 const std::string& of) {
  bool divides = counts.size() == shape.size();
  for (std::size_t d = 0; divides && d < counts.size(); ++d) divides = counts[d] > 0 && shape[d] % counts[d] == 0;
  if (!divides) {
    op.fail("'" + blocks.name + "' has shape " + shapeText(blocks.shape()) + ", which does not divide " + of + " " +
            shapeText(shape) + " into blocks");
  }
}

// Counts the float32 values a decoder makes against the load's budget before it makes them.
void spendOnFloats(OperationLowering& op, int64_t count, int64_t vectorSize = 1) {
  op.spend(saturatingBytes(saturatingBytes(count, vectorSize), static_cast<int64_t>(sizeof(float))), "it decodes to");
}

// scale · (data − offset), the scale and offset read per block.
at::Tensor shiftAndScale(OperationLowering& op, const at::Tensor& data, at::IntArrayRef counts, const at::Tensor& scale,
                         const at::Tensor* offset) {
  spendOnFloats(op, data.numel());
  at::Tensor out = floatCopy(data);
  const at::Tensor scales = scale.to(at::kFloat).contiguous();
  const at::Tensor offsets = offset != nullptr ? offset->to(at::kFloat).contiguous() : at::Tensor();
  float* values = out.data_ptr<float>();
  const float* s = scales.data_ptr<float>();
  if (offsets.defined()) {
    const float* o = offsets.data_ptr<float>();
    forEachElement(out.sizes(), counts, [&](int64_t e, int64_t b) { values[e] = s[b] * (values[e] - o[b]); });
  } else {
    forEachElement(out.sizes(), counts, [&](int64_t e, int64_t b) { values[e] *= s[b]; });
  }
  return out;
}

// A lookup table as iOS18 lays it out: [tables per dimension…, entries, vector size].
struct Table {
  at::Tensor values;  // float32, contiguous
  std::vector<int64_t> counts;
  int64_t entries = 0;
  int64_t vectorSize = 1;
  int64_t vectorAxis = 0;
};

// The table for indices of `indexType` and `shape` (the dense shape for sparse indices),
// checked against them.
Table tableFor(const OperationLowering& op, const Parameter& lut, DataType indexType, at::IntArrayRef shape) {
  const int64_t rank = static_cast<int64_t>(shape.size());
  if (lut.rank() != rank + 2) {
    op.fail("'lut' has shape " + shapeText(lut.shape()) + "; indices of rank " + std::to_string(rank) +
            " take a table of rank " + std::to_string(rank + 2));
  }
  Table table;
  table.counts.assign(lut.shape().begin(), lut.shape().begin() + rank);
  table.entries = lut.shape()[rank];
  table.vectorSize = lut.shape()[rank + 1];
  const int bits = coreml::bitWidth(indexType);
  if (table.entries != int64_t{1} << bits) {
    op.fail("'lut' holds " + std::to_string(table.entries) + " entries per table; " + coreml::dataTypeName(indexType) +
            " indices take " + std::to_string(int64_t{1} << bits));
  }
  checkBlocks(op, lut, shape, table.counts, "the indices' shape");
  if (table.vectorSize < 1) op.fail("'lut' has shape " + shapeText(lut.shape()) + ", with vectors of no element");
  if (table.vectorSize > 1) {
    if (!op.has("vector_axis")) {
      op.fail("a table of vectors of " + std::to_string(table.vectorSize) + " needs a 'vector_axis'");
    }
    table.vectorAxis = axisOf(op, op.integer("vector_axis"), rank, "vector_axis");
  }
  table.values = lut.value->to(at::kFloat).contiguous();
  return table;
}

// Every index looked up in its group's table; a table of vectors lays each vector out along the
// vector axis, which grows by the vector size.
at::Tensor lookUp(OperationLowering& op, const at::Tensor& indices, const Table& table) {
  const at::Tensor index = bytesOf(indices);
  const uint8_t* read = index.data_ptr<uint8_t>();
  if (index.numel() > 0 && table.entries < 256 && index.max().item<int64_t>() >= table.entries) {
    op.fail("an index is " + std::to_string(index.max().item<int64_t>()) + ", past the table of " +
            std::to_string(table.entries) + " entries");
  }
  const int64_t vector = table.vectorSize;
  // A few indices into a table of long vectors expand the most: 1024 one-bit indices into
  // vectors of 2^20 values, 4 MB in the file, would make 2^30 floats.
  spendOnFloats(op, index.numel(), vector);
  at::Tensor out = at::empty({index.numel() * vector}, at::kFloat);
  float* write = out.data_ptr<float>();
  const float* entries = table.values.data_ptr<float>();
  forEachElement(index.sizes(), table.counts, [&](int64_t e, int64_t group) {
    const float* entry = entries + (group * table.entries + read[e]) * vector;
    std::copy(entry, entry + vector, write + e * vector);
  });
  std::vector<int64_t> shape = index.sizes().vec();
  if (vector == 1) return out.reshape(shape);
  std::vector<int64_t> withVectors = shape;
  withVectors.push_back(vector);
  shape[static_cast<std::size_t>(table.vectorAxis)] *= vector;
  return out.reshape(withVectors).movedim(-1, table.vectorAxis + 1).reshape(shape).contiguous();
}

// The dense tensor of `shape` that holds the nonzero values where the mask (one 0 or 1 a byte)
// is set, in row-major order, and zeros elsewhere.
at::Tensor scatterNonzero(OperationLowering& op, const uint8_t* mask, at::IntArrayRef shape,
                          const Parameter& nonzero, const std::string& maskName) {
  if (nonzero.rank() != 1) {
    op.fail("'" + nonzero.name + "' has shape " + shapeText(nonzero.shape()) + "; it must have one dimension");
  }
  const int64_t count = elementsOf(op, shape);
  const int64_t set = std::count_if(mask, mask + count, [](uint8_t bit) { return bit != 0; });
  if (set != nonzero.shape()[0]) {
    op.fail("'" + maskName + "' sets " + std::to_string(set) + " elements, but '" + nonzero.name + "' holds " +
            std::to_string(nonzero.shape()[0]) + " values");
  }
  const at::Tensor values = nonzero.value->to(at::kFloat).contiguous();
  const float* read = values.data_ptr<float>();
  spendOnFloats(op, count);
  at::Tensor out = at::zeros(shape, at::kFloat);
  float* write = out.data_ptr<float>();
  for (int64_t i = 0, next = 0; i < count; ++i) {
    if (mask[i] != 0) write[i] = read[next++];
  }
  return out;
}

const std::initializer_list<DataType> kIndexTypes = {DataType::uint1, DataType::uint2, DataType::uint3,
                                                     DataType::uint4, DataType::uint6, DataType::uint8};
const std::initializer_list<DataType> kTableTypes = {DataType::float16, DataType::float32, DataType::int8,
                                                     DataType::uint8};
const std::initializer_list<DataType> kQuantizedTypes = {DataType::int4,  DataType::uint4,   DataType::int8,
                                                         DataType::uint8, DataType::float16, DataType::float32};
const std::initializer_list<DataType> kScaleTypes = {DataType::float16, DataType::float32};
const std::initializer_list<DataType> kNonzeroTypes = {
    DataType::float16, DataType::float32, DataType::int8,  DataType::uint8, DataType::int4,
    DataType::uint1,   DataType::uint2,   DataType::uint3, DataType::uint4, DataType::uint6};

// An iOS18 mask: uint1 of any shape, one 0 or 1 a byte once decoded.
at::Tensor maskOf(const OperationLowering& op, const std::string& name) {
  const Parameter mask = parameter(op, name, {DataType::uint1});
  return bytesOf(*mask.value);
}

// A value an op folds and the element type it gives, which the value is rounded to.
struct Folded {
  at::Tensor value;
  DataType type;
};

// What an op folds depends only on the op, the values it reads and the types it declares. Weights
// are tensors cached by weight file and offset (or the outputs of earlier folds), told apart by
// their memory while the function is lowered; small values, which every op writes as its own
// immediates, by their contents. An op that reads the same weights as an earlier one finds its
// result under the same key.
std::string foldingKey(const OperationLowering& op) {
  constexpr int64_t kByContents = 16;
  std::ostringstream key;
  key.precision(17);
  key << op.type();
  const auto describe = [&](const at::Tensor* value, const coreml::Value* literal) {
    if (value == nullptr) {
      if (literal != nullptr) {
        for (const auto& text : literal->tensor.strings) key << '"' << text << '"';
      }
      return;
    }
    key << value->scalar_type() << value->sizes() << ':';
    if (value->numel() <= kByContents) {
      const at::Tensor flat = value->reshape({-1}).to(at::kDouble).contiguous();
      for (int64_t i = 0; i < flat.numel(); ++i) key << flat.data_ptr<double>()[i] << ',';
    } else {
      key << value->data_ptr() << value->strides();
    }
  };
  for (const auto& [name, arguments] : op.operation().inputs) {
    key << '|' << name << '=';
    const LoweredValue& value = op.input(name);
    describe(value.constant.get(), value.literal);
  }
  for (const auto& [name, value] : op.operation().attributes) {
    if (name == "name") continue;
    key << '|' << name << '=';
    describe(op.constant(name), &value);
  }
  for (std::size_t output = 0; output < op.outputCount(); ++output) {
    key << '>' << coreml::typeDescription(op.outputType(output));
  }
  return key.str();
}

void bindFolded(OperationLowering& op, const std::function<std::vector<Folded>()>& fold) {
  const auto values = op.folded(foldingKey(op), [&] {
    std::vector<at::Tensor> tensors;
    for (auto& [value, type] : fold()) tensors.push_back(declaredPrecision(std::move(value), type));
    return tensors;
  });
  for (std::size_t output = 0; output < values.size(); ++output) {
    const coreml::ValueType& declared = op.outputType(output);
    const at::Tensor& value = values[output];
    bool matches = declared.isTensor() && declared.shape.size() == static_cast<std::size_t>(value.dim());
    for (std::size_t d = 0; matches && d < declared.shape.size(); ++d) {
      matches = !declared.shape[d].size || *declared.shape[d].size == value.size(static_cast<int64_t>(d));
    }
    if (!matches) {
      op.fail("its output is declared " + coreml::typeDescription(declared) + ", but the op gives shape " +
              shapeText(value.sizes()));
    }
    op.bindConstant(output, value);
  }
}

// The element type each output must be declared with; checked before folding.
void expectOutputTypes(const OperationLowering& op, std::initializer_list<DataType> types) {
  if (op.outputCount() != types.size()) {
    op.fail("it has " + std::to_string(op.outputCount()) + " outputs; it gives " + std::to_string(types.size()));
  }
  std::size_t output = 0;
  for (const DataType type : types) {
    const coreml::ValueType& declared = op.outputType(output);
    if (!declared.isTensor() || declared.dataType != type) {
      op.fail("its output is declared " + coreml::typeDescription(declared) + ", but the op gives " +
              coreml::dataTypeName(type) + " elements");
    }
    ++output;
  }
}

// constexpr_affine_dequantize (iOS16): scale · (quantized_data − zero_point), the scale and zero
// point one number or a vector along the axis. An integer zero point has the data's own type.
void affineDequantize(OperationLowering& op) {
  const Parameter data = parameter(op, "quantized_data", {DataType::uint8, DataType::int8});
  const Parameter zeroPoint = parameter(op, "zero_point", {data.dataType(), DataType::float16, DataType::float32});
  const Parameter scale = parameter(op, "scale", kScaleTypes);
  expectOutputTypes(op, {scale.dataType()});
  bindFolded(op, [&] {
    const int64_t rank = data.rank();
    const int64_t axis = axisOf(op, op.integer("axis"), rank, "axis");
    std::vector<int64_t> counts(static_cast<std::size_t>(rank), 1);
    for (const Parameter* vector : {&scale, &zeroPoint}) {
      if (vector->rank() > 1 || (vector->rank() == 1 && vector->shape()[0] != data.shape()[axis])) {
        op.fail("'" + vector->name + "' has shape " + shapeText(vector->shape()) + "; it must be one number or " +
                std::to_string(data.shape()[axis]) + " along axis " + std::to_string(axis) + " of " +
                shapeText(data.shape()));
      }
      if (vector->rank() == 1) counts[static_cast<std::size_t>(axis)] = data.shape()[axis];
    }
    const int64_t blocks = counts[static_cast<std::size_t>(axis)];
    const at::Tensor scales = scale.value->reshape({-1}).expand({blocks});
    const at::Tensor offsets = zeroPoint.value->reshape({-1}).to(at::kFloat).expand({blocks});
    return std::vector<Folded>{{shiftAndScale(op, *data.value, counts, scales, &offsets), scale.dataType()}};
  });
}

// constexpr_blockwise_shift_scale (iOS18): scale · (data − offset) per block, the blocks being
// data.shape[d] / scale.shape[d] long in each dimension.
void blockwiseShiftScale(OperationLowering& op) {
  const Parameter data = parameter(op, "data", kQuantizedTypes);
  const Parameter scale = parameter(op, "scale", kScaleTypes);
  const Parameter offset = parameter(op, "offset", kQuantizedTypes, false);
  expectOutputTypes(op, {scale.dataType()});
  bindFolded(op, [&] {
    checkBlocks(op, scale, data.shape(), scale.shape(), "the data's shape");
    if (offset && offset.shape() != scale.shape()) {
      op.fail("'offset' has shape " + shapeText(offset.shape()) + "; it must have the scale's shape " +
              shapeText(scale.shape()));
    }
    return std::vector<Folded>{
        {shiftAndScale(op, *data.value, scale.shape(), *scale.value, offset ? offset.value : nullptr),
         scale.dataType()}};
  });
}

// constexpr_lut_to_dense. iOS16: one table of 2, 4, 16, 64 or 256 entries, indices packed LSB
// first into bytes, and the shape. iOS18: indices of uint1 to uint8 in the output's shape, a
// table per group of them, entries that may be vectors.
void lutToDense(OperationLowering& op) {
  const Parameter lut = parameter(op, "lut", kTableTypes);
  expectOutputTypes(op, {lut.dataType()});
  if (!op.has("shape")) {
    const Parameter indices = parameter(op, "indices", kIndexTypes);
    bindFolded(op, [&] {
      return std::vector<Folded>{
          {lookUp(op, *indices.value, tableFor(op, lut, indices.dataType(), indices.shape())), lut.dataType()}};
    });
    return;
  }
  const Parameter indices = parameter(op, "indices", {DataType::uint8});
  const std::vector<int64_t> shape = op.integers("shape");
  bindFolded(op, [&] {
    const int64_t entries = lut.rank() == 1 ? lut.shape()[0] : 0;
    int bits = 0;
    while (bits < 8 && (int64_t{1} << bits) < entries) ++bits;
    if (lut.rank() != 1 || (entries != 2 && entries != 4 && entries != 16 && entries != 64 && entries != 256)) {
      op.fail("'lut' has shape " + shapeText(lut.shape()) + "; it must hold 2, 4, 16, 64 or 256 entries");
    }
    const int64_t count = elementsOf(op, shape);
    const int64_t bytes = (count * bits + 7) / 8;
    if (indices.rank() != 1 || indices.shape()[0] != bytes) {
      op.fail("'indices' has shape " + shapeText(indices.shape()) + ", but " + std::to_string(count) + " indices of " +
              std::to_string(bits) + " bits take [" + std::to_string(bytes) + "] bytes");
    }
    op.spend(count, "its indices take");
    const at::Tensor packed = bytesOf(*indices.value);
    const auto unpacked =
        coreml::unpackUnsigned(std::span(packed.data_ptr<uint8_t>(), static_cast<std::size_t>(bytes)), bits, count);
    const at::Tensor index = at::from_blob(const_cast<uint8_t*>(unpacked.data()), shape, at::kByte);
    Table table;
    table.counts.assign(shape.size(), 1);
    table.entries = entries;
    table.values = lut.value->to(at::kFloat).contiguous();
    return std::vector<Folded>{{lookUp(op, index, table), lut.dataType()}};
  });
}

// constexpr_sparse_to_dense. iOS16: the mask's bits packed LSB first into bytes, and the shape.
// iOS18: a uint1 mask in the output's shape.
void sparseToDense(OperationLowering& op) {
  const Parameter nonzero = parameter(op, "nonzero_data", kNonzeroTypes);
  expectOutputTypes(op, {nonzero.dataType()});
  if (!op.has("shape")) {
    const at::Tensor mask = maskOf(op, "mask");
    bindFolded(op, [&] {
      return std::vector<Folded>{
          {scatterNonzero(op, mask.data_ptr<uint8_t>(), mask.sizes(), nonzero, "mask"), nonzero.dataType()}};
    });
    return;
  }
  const Parameter mask = parameter(op, "mask", {DataType::uint8});
  const std::vector<int64_t> shape = op.integers("shape");
  bindFolded(op, [&] {
    const int64_t count = elementsOf(op, shape);
    const int64_t bytes = (count + 7) / 8;
    if (mask.rank() != 1 || mask.shape()[0] != bytes) {
      op.fail("'mask' has shape " + shapeText(mask.shape()) + ", but a mask of " + std::to_string(count) +
              " elements takes [" + std::to_string(bytes) + "] bytes");
    }
    op.spend(saturatingBytes(bytes, 8), "its mask takes");
    const at::Tensor packed = bytesOf(*mask.value);
    const auto bits =
        coreml::unpackUnsigned(std::span(packed.data_ptr<uint8_t>(), static_cast<std::size_t>(bytes)), 1, bytes * 8);
    if (std::any_of(bits.begin() + count, bits.end(), [](uint8_t bit) { return bit != 0; })) {
      op.fail("'mask' sets bits past its " + std::to_string(count) + " elements");
    }
    return std::vector<Folded>{{scatterNonzero(op, bits.data(), shape, nonzero, "mask"), nonzero.dataType()}};
  });
}

// The mask and the nonzero values of a dense tensor, in row-major order.
std::vector<Folded> sparse(const at::Tensor& dense, const at::Tensor& mask, DataType type) {
  return {{mask, DataType::uint1}, {dense.masked_select(mask.to(at::kBool)), type}};
}

// constexpr_lut_to_sparse (iOS18): sparse indices looked up as lutToDense does; gives the mask
// (grown along the vector axis for vector palettes) and the values it sets.
void lutToSparse(OperationLowering& op) {
  const Parameter lut = parameter(op, "lut", kTableTypes);
  const Parameter nonzero = parameter(op, "indices_nonzero_data", kIndexTypes);
  expectOutputTypes(op, {DataType::uint1, lut.dataType()});
  const at::Tensor mask = maskOf(op, "indices_mask");
  bindFolded(op, [&] {
    const Table table = tableFor(op, lut, nonzero.dataType(), mask.sizes());
    const at::Tensor indices =
        scatterNonzero(op, mask.data_ptr<uint8_t>(), mask.sizes(), nonzero, "indices_mask").to(at::kByte);
    const at::Tensor dense = lookUp(op, indices, table);
    if (table.vectorSize > 1) op.spend(saturatingBytes(mask.numel(), table.vectorSize), "its mask takes");
    const at::Tensor grown =
        table.vectorSize > 1 ? mask.repeat_interleave(table.vectorSize, table.vectorAxis).contiguous() : mask;
    return sparse(dense, grown, lut.dataType());
  });
}

// constexpr_sparse_blockwise_shift_scale (iOS18): the sparse data dequantised per block; gives
// the mask and the dequantised values it sets.
void sparseBlockwiseShiftScale(OperationLowering& op) {
  const Parameter nonzero = parameter(op, "nonzero_data", kQuantizedTypes);
  const Parameter scale = parameter(op, "scale", kScaleTypes);
  const Parameter offset = parameter(op, "offset", kQuantizedTypes, false);
  expectOutputTypes(op, {DataType::uint1, scale.dataType()});
  const at::Tensor mask = maskOf(op, "data_mask");
  bindFolded(op, [&] {
    checkBlocks(op, scale, mask.sizes(), scale.shape(), "the mask's shape");
    if (offset && offset.shape() != scale.shape()) {
      op.fail("'offset' has shape " + shapeText(offset.shape()) + "; it must have the scale's shape " +
              shapeText(scale.shape()));
    }
    const at::Tensor data = scatterNonzero(op, mask.data_ptr<uint8_t>(), mask.sizes(), nonzero, "data_mask");
    const at::Tensor dense = shiftAndScale(op, data, scale.shape(), *scale.value, offset ? offset.value : nullptr);
    return sparse(dense, mask, scale.dataType());
  });
}

// constexpr_cast: fp16 weights as fp32. They are held in float32 already.
void constexprCast(OperationLowering& op) {
  const Parameter source = parameter(op, "source_val", {DataType::float16});
  const std::string type = op.text("output_dtype");
  if (type != "fp32") op.fail("casts to '" + type + "' are not supported; fp16 weights cast to fp32");
  expectOutputTypes(op, {DataType::float32});
  op.bindConstant(0, *source.value);
}

// The scale or zero point of a quantize or dequantize shaped to broadcast against the input: one
// number as it is, a vector along the axis.
at::Tensor alongAxis(OperationLowering& op, const Parameter& value, const std::string& input) {
  const int64_t rank = op.rank(input);
  if (value.rank() == 0) return value.value->to(at::kFloat);
  if (value.rank() != 1) {
    op.fail("'" + value.name + "' has shape " + shapeText(value.shape()) + "; it must be one number or a vector");
  }
  if (!op.has("axis")) op.fail("a vector '" + value.name + "' needs an 'axis'");
  const int64_t axis = axisOf(op, op.integer("axis"), rank, "axis");
  const auto& size = op.input(input).type.shape[static_cast<std::size_t>(axis)].size;
  if (size && *size != value.shape()[0]) {
    op.fail("'" + value.name + "' has shape " + shapeText(value.shape()) + ", but axis " + std::to_string(axis) +
            " of the input has " + std::to_string(*size) + " elements");
  }
  std::vector<int64_t> shape(static_cast<std::size_t>(rank), 1);
  shape[static_cast<std::size_t>(axis)] = value.shape()[0];
  return value.value->to(at::kFloat).reshape(shape).contiguous();
}

// quantize (iOS17): clip(round(input / scale) + zero_point) to uint8 or int8, rounding half to
// even as the definition's rounding does.
void quantize(OperationLowering& op) {
  const LoweredValue& input = op.input("input");
  if (!input.type.isTensor() || !coreml::isFloatingPoint(input.type.dataType)) {
    op.fail("'input' is " + coreml::typeDescription(input.type) + "; quantize takes fp16 or fp32");
  }
  const std::string type = op.text("output_dtype");
  if (type != "uint8" && type != "int8") op.fail("'output_dtype' is '" + type + "'; it must be uint8 or int8");
  const DataType output = type == "uint8" ? DataType::uint8 : DataType::int8;
  const Parameter scale = parameter(op, "scale", kScaleTypes);
  const Parameter zeroPoint = parameter(op, "zero_point", {output}, false);
  expectOutputTypes(op, {output});
  std::string code = "torch.round(torch.div(" + op.tensor("input") + ", " +
                     op.constantExpression(alongAxis(op, scale, "input")) + "))";
  if (zeroPoint) code = "torch.add(" + code + ", " + op.constantExpression(alongAxis(op, zeroPoint, "input")) + ")";
  code = output == DataType::uint8 ? "torch.clamp(" + code + ", min=0.0, max=255.0)"
                                   : "torch.clamp(" + code + ", min=-128.0, max=127.0)";
  op.bind(0, code, ElementType::float32);
}

// dequantize (iOS17): scale · (input − zero_point); folded at load when the input is known then.
void dequantize(OperationLowering& op) {
  const LoweredValue& input = op.input("input");
  if (!input.type.isTensor() || (input.type.dataType != DataType::uint8 && input.type.dataType != DataType::int8)) {
    op.fail("'input' is " + coreml::typeDescription(input.type) + "; dequantize takes uint8 or int8");
  }
  const Parameter scale = parameter(op, "scale", kScaleTypes);
  const Parameter zeroPoint = parameter(op, "zero_point", {input.type.dataType}, false);
  expectOutputTypes(op, {scale.dataType()});
  const at::Tensor scales = alongAxis(op, scale, "input");
  const std::optional<at::Tensor> offsets =
      zeroPoint ? std::optional<at::Tensor>(alongAxis(op, zeroPoint, "input")) : std::nullopt;
  if (input.constant) {
    spendOnFloats(op, input.constant->numel());
    at::Tensor value = input.constant->to(at::kFloat);
    if (offsets) value = value - *offsets;
    op.bindConstant(0, declaredPrecision(value * scales, scale.dataType()));
    return;
  }
  std::string code = op.tensor("input") + ".to(dtype=6)";
  if (offsets) code = "torch.sub(" + code + ", " + op.constantExpression(*offsets) + ")";
  op.bind(0, "torch.mul(" + code + ", " + op.constantExpression(scales) + ")", ElementType::float32);
}

}  // namespace

void addCompressedWeightOperations(OperationTable& table) {
  table["constexpr_affine_dequantize"] = affineDequantize;
  table["constexpr_blockwise_shift_scale"] = blockwiseShiftScale;
  table["constexpr_lut_to_dense"] = lutToDense;
  table["constexpr_sparse_to_dense"] = sparseToDense;
  table["constexpr_lut_to_sparse"] = lutToSparse;
  table["constexpr_sparse_blockwise_shift_scale"] = sparseBlockwiseShiftScale;
  table["constexpr_cast"] = constexprCast;
  table["quantize"] = quantize;
  table["dequantize"] = dequantize;
}

}  // namespace sonmark::mlprogram
