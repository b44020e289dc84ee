/*
 * Encodes Core ML models by hand and writes them as compiled bundles or packages for tests. At the
 * bottom, ProtobufEncoder appends fields to a byte string; a nested message is built completely
 * first, because its length precedes its bytes. The encode functions stack on it, from values
 * through operations and programs to a model, while one ModelDescription feeds the protobuf
 * description, the coremldata.bin header and metadata.json, so the three agree. Weight files are
 * built separately, and the record offsets they return are known only once all earlier blobs are
 * laid out. The functions keep no state between calls.
 */
#include "Support/CoreML/CoreMLBundleWriter.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <type_traits>

#include "Sonmark/Platform/Float16.h"

namespace sonmark::testing::bundle {

namespace fs = std::filesystem;
using sonmark::coreml::ArrayDataType;
using sonmark::coreml::ArrayFeature;
using sonmark::coreml::FeatureDescription;
using sonmark::coreml::FeatureKind;
using sonmark::coreml::ModelDescription;
using Json = nlohmann::ordered_json;

namespace {

// Low byte first, and bytes above the count are dropped: 0x0102 in two bytes gives 02 01, and -2
// cast to unsigned gives FE in one byte. The count may be at most 8, since a 64-bit value cannot
// be shifted further.
void appendLittleEndian(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Creates missing parent folders, so callers can name nested paths directly, and replaces a file
// that is already there.
void writeFile(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

// The description's raw numbers and metadata.json's names, kept here rather than taken from
// the library.
struct ArrayTypeEntry {
  ArrayDataType type;
  int64_t raw;
  const char* name;
};

// Each raw number is a base for the number family plus the width in bits: Float16 is 65536 + 16 =
// 65552 and Int8 is 131072 + 8 = 131080. The names follow metadata.json, where float64 is called
// Double.
constexpr ArrayTypeEntry kArrayTypes[] = {
    {ArrayDataType::float16, 65552, "Float16"}, {ArrayDataType::float32, 65568, "Float32"},
    {ArrayDataType::float64, 65600, "Double"},  {ArrayDataType::int8, 131080, "Int8"},
    {ArrayDataType::int32, 131104, "Int32"},
};

// A new ArrayDataType needs a row in the table, or each description and schema that uses it throws
// here.
const ArrayTypeEntry& arrayTypeEntry(ArrayDataType type) {
  for (const auto& entry : kArrayTypes) {
    if (entry.type == type) return entry;
  }
  throw std::invalid_argument("unknown array data type");
}

// Model.Type oneof numbers, which coremldata.bin starts with.
constexpr uint32_t kMlProgramType = 502;
// The same two numbers appear again as the field numbers of the model body in encodeModel and
// encodeNeuralNetworkModel.
constexpr uint32_t kNeuralNetworkType = 500;

// Lays out coremldata.bin: 83 bytes up to the description, the description itself, then 16 bytes
// per function. The offsets at the right depend on each earlier size, so a change to one append
// moves everything after it. The specification version has a single byte and must fit in it.
std::string compiledHeader(uint32_t modelType, const std::string& descriptionBytes, int specificationVersion,
                           std::size_t functionCount, uint32_t compilerWord) {
  std::string out;
  appendLittleEndian(out, modelType, 4);                   // 0x00
  appendLittleEndian(out, compilerWord, 4);                // 0x04
  out.append(20, '\0');                                    // 0x08
  appendLittleEndian(out, 7, 4);                           // 0x1C: length of "generic"
  out.append(4, '\0');                                     // 0x20
  out += "generic";                                        // 0x24
  out.push_back(static_cast<char>(specificationVersion));  // 0x2B
  out.append(31, '\0');                                    // 0x2C
  appendLittleEndian(out, descriptionBytes.size(), 8);     // 0x4B
  out += descriptionBytes;                                 // 0x53
  // A description without functions still stands for one function, so a count of 0 writes one
  // trailing record, the same as a count of 1.
  for (std::size_t i = 0; i < std::max<std::size_t>(functionCount, 1); ++i) {
    appendLittleEndian(out, modelType, 4);
    out.append(12, '\0');
  }
  return out;
}

// Optional parts are written just when the feature has them, so a fixed shape yields the shape and
// the data type alone. The raw type number comes from the table above, not from the enum's own
// value.
ProtobufEncoder arrayType(const ArrayFeature& array) {
  ProtobufEncoder out;
  out.packedVarints(1, array.shape);
  out.varint(2, static_cast<uint64_t>(arrayTypeEntry(array.dataType).raw));
  if (!array.enumeratedShapes.empty()) {
    ProtobufEncoder shapes;
    for (const auto& shape : array.enumeratedShapes) shapes.message(1, ProtobufEncoder().packedVarints(1, shape));
    out.message(21, shapes);
  }
  if (!array.shapeRange.empty()) {
    ProtobufEncoder ranges;
    for (const auto& range : array.shapeRange) {
      ProtobufEncoder size;
      // A zero bound is left out, as proto3 does for default values; a reader takes the missing
      // field as 0. A range of 0 to 5 therefore holds one field, and 4 to 4 holds two.
      if (range.lower != 0) size.varint(1, static_cast<uint64_t>(range.lower));
      if (range.upper != 0) size.integer(2, range.upper);
      ranges.message(1, size);
    }
    out.message(31, ranges);
  }
  // The field number depends on the element type. Float16 shares the float field, because protobuf
  // has no half-precision type.
  if (array.defaultValue) {
    switch (array.dataType) {
      case ArrayDataType::int8:
      case ArrayDataType::int32: out.integer(41, static_cast<int64_t>(*array.defaultValue)); break;
      case ArrayDataType::float16:
      case ArrayDataType::float32: out.float32(51, static_cast<float>(*array.defaultValue)); break;
      case ArrayDataType::float64: out.float64(61, *array.defaultValue); break;
    }
  }
  return out;
}

// The field that is present tells the reader the kind. For kinds without an array the enum's value
// is itself the field number, so renumbering FeatureKind changes the encoding. The empty message
// still costs a key and a zero length, and that is what marks the choice. A state wraps its array
// type one message deeper.
ProtobufEncoder featureType(const FeatureDescription& feature) {
  ProtobufEncoder out;
  switch (feature.kind) {
    case FeatureKind::multiArray: out.message(5, arrayType(feature.array)); break;
    case FeatureKind::state: out.message(8, ProtobufEncoder().message(1, arrayType(feature.array))); break;
    default: out.bytes(static_cast<int>(feature.kind), ""); break;  // the other kinds' messages stay empty
  }
  if (feature.isOptional) out.varint(1000, 1);
  return out;
}

// A tensor type holds its data type, rank and one message per dimension; a scalar has neither rank
// nor dimensions. For dimensions {unknown, 80} the rank is 2, the first entry holds field 2 and
// the second holds field 1 with 80 inside. A state wraps the finished tensor type once more.
ProtobufEncoder milType(const MilType& type) {
  ProtobufEncoder tensor;
  tensor.varint(1, static_cast<uint64_t>(type.dataType));
  if (!type.dimensions.empty()) tensor.integer(2, static_cast<int64_t>(type.dimensions.size()));
  for (const auto& dimension : type.dimensions) {
    ProtobufEncoder size;
    if (dimension) {
      ProtobufEncoder constant;
      // The size 0 is omitted but its enclosing message is still written, which keeps a known size
      // of 0 distinct from an unknown one.
      if (*dimension != 0) constant.varint(1, static_cast<uint64_t>(*dimension));
      size.message(1, constant);
    } else {
      size.bytes(2, "");
    }
    tensor.message(3, size);
  }
  ProtobufEncoder value;
  value.message(1, tensor);
  if (!type.isState) return value;
  ProtobufEncoder state;
  state.message(5, ProtobufEncoder().message(1, value));
  return state;
}

ProtobufEncoder namedType(const std::string& name, const MilType& type) {
  ProtobufEncoder out;
  out.bytes(1, name);
  out.message(2, milType(type));
  return out;
}

// A protobuf map is a repeated message with the key in field 1 and the value in field 2. The
// result holds these entries without an outer key or length, so callers splice it into the parent
// message with raw(). Entries keep the vector's order, and a repeated name is written twice.
ProtobufEncoder valueMap(int field, const std::vector<std::pair<std::string, MilValue>>& entries) {
  ProtobufEncoder out;
  for (const auto& [name, value] : entries) {
    ProtobufEncoder entry;
    entry.bytes(1, name);
    entry.bytes(2, encodeMilValue(value));
    out.message(field, entry);
  }
  return out;
}

std::string joined(const std::vector<int64_t>& sizes, const char* separator) {
  std::string text;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (i > 0) text += separator;
    text += std::to_string(sizes[i]);
  }
  return text;
}

std::string bracketed(const std::vector<int64_t>& sizes) { return "[" + joined(sizes, ", ") + "]"; }

// Json is the ordered variant, so keys appear in the file in the order they are first assigned;
// moving a statement changes the output. Flags are the strings "1" and "0", not JSON booleans.
// Shape keys are added for arrays and states, and are absent for the other kinds.
Json schemaEntry(const FeatureDescription& feature) {
  Json entry;
  const bool hasArray = feature.kind == FeatureKind::multiArray || feature.kind == FeatureKind::state;
  const ArrayFeature& array = feature.array;
  const bool flexible = hasArray && (!array.shapeRange.empty() || !array.enumeratedShapes.empty());
  entry["hasShapeFlexibility"] = flexible ? "1" : "0";
  entry["isOptional"] = feature.isOptional ? "1" : "0";
  switch (feature.kind) {
    case FeatureKind::multiArray:
    case FeatureKind::state: {
      const char* dataType = arrayTypeEntry(array.dataType).name;
      const char* kind = feature.kind == FeatureKind::state ? "State" : "MultiArray";
      entry["dataType"] = dataType;
      // Shape {1, 80} of float32 reads "MultiArray (Float32 1 × 80)"; an empty shape drops the
      // sizes and gives "MultiArray (Float32)".
      entry["formattedType"] =
          std::string(kind) + " (" + dataType + (array.shape.empty() ? "" : " " + joined(array.shape, " × ")) + ")";
      entry["shape"] = bracketed(array.shape);
      entry["type"] = kind;
      break;
    }
    case FeatureKind::int64: entry["formattedType"] = entry["type"] = "Int64"; break;
    case FeatureKind::float64: entry["formattedType"] = entry["type"] = "Double"; break;
    case FeatureKind::string: entry["formattedType"] = entry["type"] = "String"; break;
    case FeatureKind::image: entry["formattedType"] = entry["type"] = "Image"; break;
    case FeatureKind::dictionary: entry["formattedType"] = entry["type"] = "Dictionary"; break;
    case FeatureKind::sequence: entry["formattedType"] = entry["type"] = "Sequence"; break;
  }
  // Ranges {1, 1} and {1, 100} give shapeRange "[[1, 1], [1, 100]]" and shapeFlexibility "1 ×
  // 1...100": a dimension whose bounds are equal is shown as a plain size.
  if (!array.shapeRange.empty() && hasArray) {
    std::string ranges, flexibility;
    for (std::size_t i = 0; i < array.shapeRange.size(); ++i) {
      const auto& range = array.shapeRange[i];
      ranges += (i > 0 ? ", [" : "[") + std::to_string(range.lower) + ", " + std::to_string(range.upper) + "]";
      if (i > 0) flexibility += " × ";
      flexibility += range.lower == range.upper ? std::to_string(range.lower)
                                                : std::to_string(range.lower) + "..." + std::to_string(range.upper);
    }
    entry["shapeRange"] = "[" + ranges + "]";
    entry["shapeFlexibility"] = flexibility;
  }
  // Shapes {1, 80} and {1, 160} give "[[1, 80], [1, 160]]" and "1 × 80 | 1 × 160". If a feature
  // has ranges too, the shapeFlexibility written here replaces theirs.
  if (!array.enumeratedShapes.empty() && hasArray) {
    std::string shapes, flexibility;
    for (std::size_t i = 0; i < array.enumeratedShapes.size(); ++i) {
      shapes += (i > 0 ? ", " : "") + bracketed(array.enumeratedShapes[i]);
      flexibility += (i > 0 ? " | " : "") + joined(array.enumeratedShapes[i], " × ");
    }
    entry["enumeratedShapes"] = "[" + shapes + "]";
    entry["shapeFlexibility"] = flexibility;
  }
  entry["shortDescription"] = feature.shortDescription;
  entry["name"] = feature.name;
  return entry;
}

Json schema(const std::vector<FeatureDescription>& features) {
  Json entries = Json::array();
  for (const auto& feature : features) entries.push_back(schemaEntry(feature));
  return entries;
}

Json histogram(const MetadataOptions& options) {
  Json counts = Json::object();
  for (const auto& [name, count] : options.histogram) counts[name] = count;
  return counts;
}

Json functionEntry(const std::string& name, const std::vector<FeatureDescription>& inputs,
                   const std::vector<FeatureDescription>& outputs, const std::vector<FeatureDescription>& states,
                   const MetadataOptions& options) {
  Json entry;
  entry["inputSchema"] = schema(inputs);
  entry["outputSchema"] = schema(outputs);
  if (!states.empty()) entry["stateSchema"] = schema(states);
  entry["computePrecision"] = options.computePrecision;
  entry["mlProgramOperationTypeHistogram"] = histogram(options);
  entry["name"] = name;
  return entry;
}

}  // namespace

// Seven bits per byte, lowest group first, with the high bit set while more follow: 300 becomes AC
// 02. Zero still takes one byte, because the last push is outside the loop, and a full 64-bit
// value takes ten.
std::string varintBytes(uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}

// The wire type sits in the low three bits and the field number above them. Field 5 with a
// length-delimited value is 5 * 8 + 2 = 0x2A; field 1000 as a varint is 8000, which takes two
// bytes, C0 3E.
ProtobufEncoder& ProtobufEncoder::key(int field, WireType type) {
  data_ += varintBytes(static_cast<uint64_t>(field) << 3 | static_cast<uint32_t>(type));
  return *this;
}

// Writes zero like any other value. Where a default should be left out, the caller tests for it
// first.
ProtobufEncoder& ProtobufEncoder::varint(int field, uint64_t value) {
  key(field, WireType::varint);
  data_ += varintBytes(value);
  return *this;
}

ProtobufEncoder& ProtobufEncoder::fixed32(int field, uint32_t value) {
  key(field, WireType::fixed32);
  appendLittleEndian(data_, value, 4);
  return *this;
}

ProtobufEncoder& ProtobufEncoder::fixed64(int field, uint64_t value) {
  key(field, WireType::fixed64);
  appendLittleEndian(data_, value, 8);
  return *this;
}

ProtobufEncoder& ProtobufEncoder::float32(int field, float value) {
  uint32_t bits;
  // Copies the bit pattern; a cast would convert the number instead. 1.0f gives 0x3F800000, stored
  // as 00 00 80 3F.
  std::memcpy(&bits, &value, sizeof bits);
  return fixed32(field, bits);
}

ProtobufEncoder& ProtobufEncoder::float64(int field, double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return fixed64(field, bits);
}

// Strings, encoded messages and packed lists all take this form. An empty value still writes the
// key and a zero length, which featureType and milType rely on to mark presence.
ProtobufEncoder& ProtobufEncoder::bytes(int field, std::string_view value) {
  key(field, WireType::lengthDelimited);
  data_ += varintBytes(value.size());
  data_ += value;
  return *this;
}

// Field 1 with {1, 80} becomes 0A 02 01 50. An empty list writes nothing, so a scalar's shape is
// simply absent. A negative value is widened to 64 bits and takes ten bytes.
ProtobufEncoder& ProtobufEncoder::packedVarints(int field, const std::vector<int64_t>& values) {
  if (values.empty()) return *this;
  std::string packed;
  for (const int64_t value : values) packed += varintBytes(static_cast<uint64_t>(value));
  return bytes(field, packed);
}

template <typename Number>
std::string packedLittleEndian(const std::vector<Number>& values) {
  std::string packed;
  for (const Number value : values) {
    // Picks an unsigned integer of the element's own width, so that memcpy fills it exactly: 32
    // bits for float, 64 for double.
    std::conditional_t<sizeof(Number) == 4, uint32_t, uint64_t> bits;
    std::memcpy(&bits, &value, sizeof bits);
    appendLittleEndian(packed, bits, sizeof bits);
  }
  return packed;
}

ProtobufEncoder& ProtobufEncoder::packedFloats(int field, const std::vector<float>& values) {
  return values.empty() ? *this : bytes(field, packedLittleEndian(values));
}

ProtobufEncoder& ProtobufEncoder::packedDoubles(int field, const std::vector<double>& values) {
  return values.empty() ? *this : bytes(field, packedLittleEndian(values));
}

// Adds no key and no length, so the bytes must already be whole fields of this same message, as
// valueMap's result is.
ProtobufEncoder& ProtobufEncoder::raw(std::string_view bytes) {
  data_ += bytes;
  return *this;
}

Blob float32Blob(const std::vector<float>& values) {
  return {static_cast<uint32_t>(BlobType::float32), packedLittleEndian(values), 0};
}

Blob float16Blob(const std::vector<float>& values) {
  Blob blob{static_cast<uint32_t>(BlobType::float16), {}, 0};
  // Each value is narrowed to a half and takes two bytes: 1.0 is 0x3C00, stored as 00 3C.
  for (const float value : values) appendLittleEndian(blob.data, floatToHalfBits(value), 2);
  return blob;
}

// Keeps the low bytes of each value, so signed and unsigned types share this path: -1 and 255 both
// give FF in one byte. A value too large for the width loses its high bytes without an error.
Blob integerBlob(BlobType type, int bytesPerElement, const std::vector<int64_t>& values) {
  Blob blob{static_cast<uint32_t>(type), {}, 0};
  for (const int64_t value : values) appendLittleEndian(blob.data, static_cast<uint64_t>(value), bytesPerElement);
  return blob;
}

// Packs values of a few bits each with no gaps, lowest bit first, so a value may cross a byte
// boundary. Four-bit values {1, 2, 3} need 12 bits, hence two bytes: 21 03. bits must be from 1 to
// 63, because the mask shifts a 64-bit one by that amount.
Blob packedBlob(BlobType type, int bits, const std::vector<int64_t>& values) {
  Blob blob{static_cast<uint32_t>(type), {}, 0};
  const uint64_t totalBits = values.size() * static_cast<uint64_t>(bits);
  blob.data.assign((totalBits + 7) / 8, '\0');
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The mask cuts a negative value to its two's complement in the given width: -1 in four bits
    // is 15.
    const uint64_t value = static_cast<uint64_t>(values[i]) & ((uint64_t{1} << bits) - 1);
    for (int bit = 0; bit < bits; ++bit) {
      if ((value >> bit & 1) == 0) continue;
      const uint64_t position = i * static_cast<uint64_t>(bits) + static_cast<uint64_t>(bit);
      blob.data[position / 8] = static_cast<char>(blob.data[position / 8] | (1 << (position % 8)));
    }
  }
  // The unused high bits of the last byte. They let a reader tell the true element count from the
  // byte count: 2 * 8 - 12 = 4 in the example above.
  blob.paddingBits = blob.data.size() * 8 - totalBits;
  return blob;
}

// A 64-byte file header, then for each blob a 64-byte record followed by its data. Records start
// on multiples of 64: the first is at 64 with data at 128, and if that data is 10 bytes long it
// ends at 138, so the next record starts at 192. No blobs gives the header alone.
WeightFileImage writeWeightFile(const std::vector<Blob>& blobs) {
  WeightFileImage image;
  std::string& out = image.bytes;
  appendLittleEndian(out, blobs.size(), 4);
  appendLittleEndian(out, 2, 4);  // storage version
  out.resize(64, '\0');
  for (const auto& blob : blobs) {
    out.resize((out.size() + 63) / 64 * 64, '\0');
    const uint64_t record = out.size();
    // This is the start of the record, not of the data; the record itself holds the data's
    // position, 64 bytes further on.
    image.offsets.push_back(record);
    appendLittleEndian(out, 0xDEADBEEF, 4);
    appendLittleEndian(out, blob.type, 4);
    appendLittleEndian(out, blob.data.size(), 8);
    appendLittleEndian(out, record + 64, 8);
    appendLittleEndian(out, blob.paddingBits, 8);
    out.resize(record + 64, '\0');  // reserved
    out += blob.data;
  }
  return image;
}

std::string encodeFeatureDescription(const FeatureDescription& feature) {
  ProtobufEncoder out;
  out.bytes(1, feature.name);
  if (!feature.shortDescription.empty()) out.bytes(2, feature.shortDescription);
  out.message(3, featureType(feature));
  return out.data();
}

// Top-level features and per-function features are separate lists with different field numbers,
// and both are written if both are filled. Empty strings are left out.
std::string encodeModelDescription(const ModelDescription& description) {
  ProtobufEncoder out;
  for (const auto& feature : description.inputs) out.bytes(1, encodeFeatureDescription(feature));
  for (const auto& feature : description.outputs) out.bytes(10, encodeFeatureDescription(feature));
  for (const auto& feature : description.states) out.bytes(13, encodeFeatureDescription(feature));
  for (const auto& function : description.functions) {
    ProtobufEncoder entry;
    entry.bytes(1, function.name);
    for (const auto& feature : function.inputs) entry.bytes(2, encodeFeatureDescription(feature));
    for (const auto& feature : function.outputs) entry.bytes(3, encodeFeatureDescription(feature));
    for (const auto& feature : function.states) entry.bytes(6, encodeFeatureDescription(feature));
    out.message(20, entry);
  }
  if (!description.defaultFunctionName.empty()) out.bytes(21, description.defaultFunctionName);
  const auto& metadata = description.metadata;
  ProtobufEncoder fields;
  if (!metadata.shortDescription.empty()) fields.bytes(1, metadata.shortDescription);
  if (!metadata.versionString.empty()) fields.bytes(2, metadata.versionString);
  if (!metadata.author.empty()) fields.bytes(3, metadata.author);
  if (!metadata.license.empty()) fields.bytes(4, metadata.license);
  for (const auto& [name, value] : metadata.userDefined) {
    fields.message(100, ProtobufEncoder().bytes(1, name).bytes(2, value));
  }
  // Skips the metadata message altogether when none of its fields was written, rather than adding
  // an empty one.
  if (!fields.data().empty()) out.message(100, fields);
  return out.data();
}

// Takes the description already encoded, so a caller can wrap bytes that encodeModelDescription
// would not produce. The other overload encodes a description and takes the function count from
// it.
std::string writeCompiledModelHeader(const std::string& descriptionBytes, int specificationVersion,
                                     std::size_t functionCount, uint32_t compilerWord) {
  return compiledHeader(kMlProgramType, descriptionBytes, specificationVersion, functionCount, compilerWord);
}

std::string writeCompiledModelHeader(const ModelDescription& description, int specificationVersion) {
  return writeCompiledModelHeader(encodeModelDescription(description), specificationVersion,
                                  description.functions.size());
}

FeatureDescription arrayFeature(std::string name, ArrayDataType type, std::vector<int64_t> shape, FeatureKind kind) {
  FeatureDescription feature;
  feature.name = std::move(name);
  feature.kind = kind;
  feature.array.dataType = type;
  feature.array.shape = std::move(shape);
  return feature;
}

MilType MilType::tensor(MilDataType dataType, std::vector<std::optional<int64_t>> dimensions) {
  return {dataType, std::move(dimensions), false};
}

MilType MilType::state(MilDataType dataType, std::vector<std::optional<int64_t>> dimensions) {
  return {dataType, std::move(dimensions), true};
}

// The factories set the type, the storage and the one member that goes with that storage.
// encodeMilValue looks at storage alone to decide which member to read, so the two must match.
MilValue MilValue::text(std::string value) {
  MilValue out;
  out.type = MilType::tensor(MilDataType::string);
  out.storage = Storage::strings;
  out.strings.push_back(std::move(value));
  return out;
}

MilValue MilValue::boolean(bool value) {
  MilValue out;
  out.type = MilType::tensor(MilDataType::boolean);
  out.storage = Storage::bools;
  // Booleans share the integers member, as 0 or 1, because they are encoded as packed varints too.
  out.integers.push_back(value ? 1 : 0);
  return out;
}

// The number of values is not compared with the dimensions; the caller has to keep them
// consistent.
MilValue MilValue::int32s(std::vector<int64_t> values, std::vector<std::optional<int64_t>> dimensions) {
  MilValue out;
  out.type = MilType::tensor(MilDataType::int32, std::move(dimensions));
  out.storage = Storage::ints;
  out.integers = std::move(values);
  return out;
}

MilValue MilValue::floats32(std::vector<float> values, std::vector<std::optional<int64_t>> dimensions) {
  MilValue out;
  out.type = MilType::tensor(MilDataType::fp32, std::move(dimensions));
  out.storage = Storage::floats;
  out.floats = std::move(values);
  return out;
}

MilValue MilValue::blob(MilType type, std::string file, uint64_t offset) {
  MilValue out;
  out.type = std::move(type);
  out.storage = Storage::blob;
  out.blobFile = std::move(file);
  out.blobOffset = offset;
  return out;
}

// The type comes first, then either a reference into a weight file or the values inline. Inline
// values sit three messages deep: boolean(true) packs to 0A 01 01, is wrapped in storage field 3
// as 1A 03 0A 01 01, then in field 1 and finally in field 3.
std::string encodeMilValue(const MilValue& value) {
  ProtobufEncoder out;
  out.message(2, milType(value.type));
  if (value.storage == MilValue::Storage::blob) {
    ProtobufEncoder blob;
    blob.bytes(1, value.blobFile);
    // An offset of 0 is the default value and is left out.
    if (value.blobOffset != 0) blob.varint(2, value.blobOffset);
    out.message(5, blob);
    return out.data();
  }
  // TensorValue's storages, each a message whose field 1 holds the values.
  ProtobufEncoder values;
  int field = 0;
  switch (value.storage) {
    case MilValue::Storage::floats:
      field = 1;
      values.packedFloats(1, value.floats);
      break;
    case MilValue::Storage::ints:
    case MilValue::Storage::bools:
    case MilValue::Storage::longInts:
      // Three storages share the integers member, so the field number is what tells the reader
      // which type was meant.
      field = value.storage == MilValue::Storage::ints ? 2 : value.storage == MilValue::Storage::bools ? 3 : 5;
      values.packedVarints(1, value.integers);
      break;
    case MilValue::Storage::strings:
      field = 4;
      // Strings cannot be packed, so each is a field of its own; an empty string is still written
      // and counts as an element.
      for (const auto& text : value.strings) values.bytes(1, text);
      break;
    case MilValue::Storage::doubles:
      field = 6;
      values.packedDoubles(1, value.doubles);
      break;
    case MilValue::Storage::bytes:
      field = 7;
      if (!value.bytes.empty()) values.bytes(1, value.bytes);
      break;
    case MilValue::Storage::blob: break;
  }
  out.message(3, ProtobufEncoder().message(1, ProtobufEncoder().message(field, values)));
  return out.data();
}

std::string encodeMilOperation(const MilOperation& operation) {
  ProtobufEncoder out;
  out.bytes(1, operation.type);
  for (const auto& [name, arguments] : operation.inputs) {
    ProtobufEncoder argument;
    for (const auto& binding : arguments) {
      ProtobufEncoder bound;
      if (binding.value) {
        bound.bytes(2, encodeMilValue(*binding.value));
      } else {
        bound.bytes(1, binding.name);
      }
      argument.message(1, bound);
    }
    out.message(2, ProtobufEncoder().bytes(1, name).message(2, argument));
  }
  for (const auto& [name, type] : operation.outputs) out.message(3, namedType(name, type));
  out.raw(valueMap(5, operation.attributes).data());
  return out.data();
}

// Functions are map entries from name to body. Operations are written in the order given and are
// not sorted, so the caller must list each one after those whose outputs it uses.
std::string encodeMilProgram(const MilProgram& program) {
  ProtobufEncoder out;
  if (program.version != 0) out.integer(1, program.version);
  for (const auto& function : program.functions) {
    ProtobufEncoder block;
    for (const auto& output : function.outputs) block.bytes(2, output);
    for (const auto& operation : function.operations) block.bytes(3, encodeMilOperation(operation));
    ProtobufEncoder body;
    for (const auto& [name, type] : function.inputs) body.message(1, namedType(name, type));
    body.bytes(2, function.opset);
    // The block is stored under the opset name that field 2 selects. Both use function.opset,
    // because a reader looks up the active block by that name.
    body.message(3, ProtobufEncoder().bytes(1, function.opset).message(2, block));
    body.raw(valueMap(4, function.attributes).data());
    out.message(2, ProtobufEncoder().bytes(1, function.name).message(2, body));
  }
  out.raw(valueMap(4, program.attributes).data());
  return out.data();
}

std::string encodeModel(int32_t specificationVersion, const ModelDescription& description, const MilProgram& program) {
  ProtobufEncoder out;
  out.integer(1, specificationVersion);
  out.bytes(2, encodeModelDescription(description));
  out.bytes(502, encodeMilProgram(program));
  return out.data();
}

// A model with a single relu layer from "x" to "y". The names are fixed here, so the description
// has to call its input and output the same.
std::string encodeNeuralNetworkModel(int32_t specificationVersion, const ModelDescription& description) {
  ProtobufEncoder layer;
  layer.bytes(1, "relu").bytes(2, "x").bytes(3, "y");
  ProtobufEncoder out;
  out.integer(1, specificationVersion);
  out.bytes(2, encodeModelDescription(description));
  out.message(500, ProtobufEncoder().message(1, layer));
  return out.data();
}

// Builds the JSON array with its single model object. The top-level schemas are those of the
// default function. Without functions in the description, its own lists serve as one function
// named by options.functionName.
std::string writeMetadataJson(const ModelDescription& description, const MetadataOptions& options) {
  Json model;
  model["metadataOutputVersion"] = "3.0";
  if (!options.storagePrecision.empty()) model["storagePrecision"] = options.storagePrecision;
  Json functions = Json::array();
  std::string defaultName = options.functionName;
  std::vector<FeatureDescription> inputs = description.inputs;
  std::vector<FeatureDescription> outputs = description.outputs;
  std::vector<FeatureDescription> states = description.states;
  if (description.functions.empty()) {
    functions.push_back(functionEntry(defaultName, inputs, outputs, states, options));
  } else {
    defaultName = description.defaultFunctionName;
    for (const auto& function : description.functions) {
      functions.push_back(functionEntry(function.name, function.inputs, function.outputs, function.states, options));
      // With functions "a" and "b" and the default "b", the top-level schemas become those of "b".
      // If no function has the default name, the description's own lists stay in use.
      if (function.name == defaultName) {
        inputs = function.inputs;
        outputs = function.outputs;
        states = function.states;
      }
    }
  }
  model["outputSchema"] = schema(outputs);
  if (!states.empty()) model["stateSchema"] = schema(states);
  model["modelParameters"] = Json::array();
  model["author"] = description.metadata.author;
  model["specificationVersion"] = std::to_string(options.specificationVersion);
  model["computePrecision"] = options.computePrecision;
  model["isUpdatable"] = "0";
  model["availability"] = {{"macOS", "15.0"}, {"iOS", "18.0"}, {"tvOS", "18.0"}, {"watchOS", "11.0"}};
  model["modelType"] = {{"name", options.modelTypeName}};
  model["inputSchema"] = schema(inputs);
  Json userDefined = Json::object();
  for (const auto& [name, value] : description.metadata.userDefined) userDefined[name] = value;
  model["userDefinedMetadata"] = userDefined;
  model["generatedClassName"] = "Model";
  model["method"] = "predict";
  // The histogram, the function list and the default name belong to ML programs; another model
  // type gets none of them at the top level.
  if (options.modelTypeName == "MLModelType_mlProgram") {
    model["mlProgramOperationTypeHistogram"] = histogram(options);
    model["functions"] = functions;
    model["defaultFunctionName"] = defaultName;
  }
  return Json::array({model}).dump(2);
}

// Writes into the folder without clearing it first, so files from an earlier bundle that are not
// rewritten stay there.
void writeCompiledBundle(const fs::path& bundle, const CompiledBundleContents& contents) {
  fs::create_directories(bundle);
  writeFile(bundle / "model.mil", contents.modelMil);
  writeFile(bundle / "coremldata.bin",
            compiledHeader(kMlProgramType, encodeModelDescription(contents.description), contents.specificationVersion,
                           contents.description.functions.size(), contents.compilerWord));
  if (contents.writeMetadata) {
    MetadataOptions options = contents.metadata;
    // The bundle's version replaces the one in the metadata options, so that coremldata.bin and a
    // generated metadata.json agree. A metadataJson given by the caller is written as it is.
    options.specificationVersion = contents.specificationVersion;
    writeFile(bundle / "metadata.json",
              contents.metadataJson ? *contents.metadataJson : writeMetadataJson(contents.description, options));
  }
  // Paths are relative to the bundle and may name subfolders, which writeFile creates.
  for (const auto& [path, bytes] : contents.weightFiles) writeFile(bundle / path, bytes);
  // Compilers write an analytics record that says nothing about the bundle's kind.
  writeFile(bundle / "analytics" / "coremldata.bin", std::string("\x01\x00\x00\x00NeuralNetworkModelDetails", 29));
}

// A package is a manifest plus the items it lists, with item paths relative to the Data folder.
// Empty weights leave out both the file and its manifest entry, so the manifest does not list a
// missing item.
void writePackage(const fs::path& package, const PackageContents& contents) {
  const fs::path data = package / "Data" / "com.apple.CoreML";
  Json entries;
  entries[std::string(kPackageModelIdentifier)] = {{"author", "com.apple.CoreML"},
                                                   {"description", "CoreML Model Specification"},
                                                   {"name", "model.mlmodel"},
                                                   {"path", "com.apple.CoreML/model.mlmodel"}};
  if (!contents.weights.empty()) {
    entries[std::string(kPackageWeightsIdentifier)] = {{"author", "com.apple.CoreML"},
                                                       {"description", "CoreML Model Weights"},
                                                       {"name", "weights"},
                                                       {"path", "com.apple.CoreML/weights"}};
    writeFile(data / "weights" / "weight.bin", contents.weights);
  }
  const Json manifest = {{"fileFormatVersion", "1.0.0"},
                         {"itemInfoEntries", entries},
                         {"rootModelIdentifier", std::string(kPackageModelIdentifier)}};
  writeFile(package / "Manifest.json", manifest.dump(2));
  // Bytes supplied by the caller take the place of the encoded model, and the description and
  // program are then unused.
  writeFile(data / "model.mlmodel",
            contents.modelBytes ? *contents.modelBytes
                                : encodeModel(contents.specificationVersion, contents.description, contents.program));
}

// Writes the older neural network form of a bundle, which has a layer list, a shape file and a
// weights file instead of model.mil. The layer matches the one in encodeNeuralNetworkModel.
void writeNeuralNetworkBundle(const fs::path& bundle, const ModelDescription& description) {
  const Json layer = {{"bottom", "x"}, {"weights", Json::object()}, {"mode", 0},     {"debug_info", "relu"},
                      {"top", "y"},    {"type", "activation"},      {"name", "relu"}};
  const Json net = {{"storage", "model.espresso.weights"},
                    {"properties", Json::object()},
                    {"format_version", 200},
                    {"layers", Json::array({layer})},
                    {"analyses", Json::object()}};
  writeFile(bundle / "model.espresso.net", net.dump(2));
  const Json blobShape = {{"k", 1}, {"w", 4}, {"n", 1}, {"_rank", 2}, {"h", 1}};
  // One shape serves both names, because relu does not change its input's shape.
  writeFile(bundle / "model.espresso.shape", Json{{"layer_shapes", {{"x", blobShape}, {"y", blobShape}}}}.dump(2));
  // A count, (key, size) pairs, then the blobs: one blob of four floats.
  std::string weights;
  appendLittleEndian(weights, 1, 8);
  appendLittleEndian(weights, 1, 8);
  // Four floats of four bytes each make 16, so the size here must change together with the values
  // below.
  appendLittleEndian(weights, 16, 8);
  weights += float32Blob({1, 2, 3, 4}).data;
  writeFile(bundle / "model.espresso.weights", weights);
  writeFile(bundle / "coremldata.bin",
            compiledHeader(kNeuralNetworkType, encodeModelDescription(description), 4, 1, 5));
  // The explicit length is needed: built from the literal alone, the string would end at the first
  // zero byte and the file would be empty.
  writeFile(bundle / "model" / "coremldata.bin", std::string("\x00\x00\x00\x00", 4));
  writeFile(bundle / "neural_network_optionals" / "coremldata.bin", std::string("\x00\x00\x00\x00", 4));
  MetadataOptions options;
  // This name makes writeMetadataJson leave out the ML program keys. The version 4 set next
  // matches the one in the header above.
  options.modelTypeName = "MLModelType_neuralNetwork";
  options.specificationVersion = 4;
  options.computePrecision = "Float32";
  writeFile(bundle / "metadata.json", writeMetadataJson(description, options));
}

}  // namespace sonmark::testing::bundle
