#pragma once

// Writes compiled CoreML bundles and packages in the layout the hub serves, for tests of the
// readers. Everything here encodes on its own (its own protobuf encoder, its own tables of
// numbers) and never calls the library's readers, so that a mistake in a reader cannot hide
// behind the same mistake in the writer.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Sonmark/Platform/CoreML/ModelDescription.h"

namespace sonmark::testing::bundle {

// Protobuf wire format

enum class WireType : uint32_t { varint = 0, fixed64 = 1, lengthDelimited = 2, fixed32 = 5 };

std::string varintBytes(uint64_t value);

// Appends fields in the order called. Negative integers are written as protobuf writes int32
// and int64 fields: ten bytes of two's complement.
class ProtobufEncoder {
 public:
  ProtobufEncoder& key(int field, WireType type);
  ProtobufEncoder& varint(int field, uint64_t value);
  ProtobufEncoder& integer(int field, int64_t value) { return varint(field, static_cast<uint64_t>(value)); }
  ProtobufEncoder& fixed32(int field, uint32_t value);
  ProtobufEncoder& fixed64(int field, uint64_t value);
  ProtobufEncoder& float32(int field, float value);
  ProtobufEncoder& float64(int field, double value);
  ProtobufEncoder& bytes(int field, std::string_view value);
  ProtobufEncoder& message(int field, const ProtobufEncoder& value) { return bytes(field, value.data()); }
  // Packed repeated fields; nothing is written for no values.
  ProtobufEncoder& packedVarints(int field, const std::vector<int64_t>& values);
  ProtobufEncoder& packedFloats(int field, const std::vector<float>& values);
  ProtobufEncoder& packedDoubles(int field, const std::vector<double>& values);
  ProtobufEncoder& raw(std::string_view bytes);

  const std::string& data() const { return data_; }

 private:
  std::string data_;
};

// weights/weight.bin

// The storage's numbering of element types.
enum class BlobType : uint32_t {
  float16 = 1,
  float32 = 2,
  uint8 = 3,
  int8 = 4,
  bfloat16 = 5,
  int16 = 6,
  uint16 = 7,
  int4 = 8,
  uint1 = 9,
  uint2 = 10,
  uint4 = 11,
  uint3 = 12,
  uint6 = 13,
  int32 = 14,
  uint32 = 15,
  float8e4m3fn = 16,
  float8e5m2 = 17,
};

struct Blob {
  uint32_t type = 0;  // a BlobType, or any other number for a malformed file
  std::string data;
  uint64_t paddingBits = 0;
};

Blob float32Blob(const std::vector<float>& values);
// Rounded to binary16.
Blob float16Blob(const std::vector<float>& values);
// Little-endian elements of 1, 2 or 4 bytes, as given.
Blob integerBlob(BlobType type, int bytesPerElement, const std::vector<int64_t>& values);
// Elements of 1, 2, 3, 4 or 6 bits, LSB first; negative int4 values in two's complement. The
// padding bits are the unused ones of the last byte.
Blob packedBlob(BlobType type, int bits, const std::vector<int64_t>& values);

struct WeightFileImage {
  std::string bytes;
  std::vector<uint64_t> offsets;  // of each blob's record: what BLOBFILE offsets name
};

// The header, then each blob's record followed by its data at the next multiple of 64.
WeightFileImage writeWeightFile(const std::vector<Blob>& blobs);

// Descriptions and coremldata.bin

// A feature holding an array, or the buffer of a state.
sonmark::coreml::FeatureDescription arrayFeature(
    std::string name, sonmark::coreml::ArrayDataType type, std::vector<int64_t> shape,
    sonmark::coreml::FeatureKind kind = sonmark::coreml::FeatureKind::multiArray);

std::string encodeFeatureDescription(const sonmark::coreml::FeatureDescription& feature);
std::string encodeModelDescription(const sonmark::coreml::ModelDescription& description);
// The fixed header, the description, and one 16-byte trailer per function (at least one).
// `compilerWord` is the opaque u32 at offset 4 (5 from older compilers, the version from newer).
std::string writeCompiledModelHeader(const std::string& descriptionBytes, int specificationVersion,
                                     std::size_t functionCount, uint32_t compilerWord = 5);
std::string writeCompiledModelHeader(const sonmark::coreml::ModelDescription& description, int specificationVersion);

// ML programs as the Model protobuf holds them

// MIL element types by the program protobuf's numbers.
enum class MilDataType : int32_t {
  boolean = 1,
  string = 2,
  fp16 = 10,
  fp32 = 11,
  fp64 = 12,
  bf16 = 13,
  int8 = 21,
  int16 = 22,
  int32 = 23,
  int64 = 24,
  int4 = 25,
  uint8 = 31,
  uint16 = 32,
  uint32 = 33,
  uint64 = 34,
  uint4 = 35,
  uint2 = 36,
  uint1 = 37,
  uint6 = 38,
  uint3 = 39,
  fp8e4m3fn = 40,
  fp8e5m2 = 41,
};

// A tensor type, or the state wrapping one. An absent dimension is unknown.
struct MilType {
  MilDataType dataType = MilDataType::fp32;
  std::vector<std::optional<int64_t>> dimensions;
  bool isState = false;

  static MilType tensor(MilDataType dataType, std::vector<std::optional<int64_t>> dimensions = {});
  static MilType state(MilDataType dataType, std::vector<std::optional<int64_t>> dimensions);
};

// An immediate value in one of TensorValue's storages, or a reference into a weight file.
struct MilValue {
  enum class Storage { floats, ints, bools, strings, longInts, doubles, bytes, blob };

  MilType type;
  Storage storage = Storage::floats;
  std::vector<float> floats;
  std::vector<int64_t> integers;  // ints, bools, longInts
  std::vector<double> doubles;
  std::vector<std::string> strings;
  std::string bytes;
  std::string blobFile;
  uint64_t blobOffset = 0;

  static MilValue text(std::string value);
  static MilValue boolean(bool value);
  static MilValue int32s(std::vector<int64_t> values, std::vector<std::optional<int64_t>> dimensions);
  static MilValue int32(int64_t value) { return int32s({value}, {}); }
  static MilValue floats32(std::vector<float> values, std::vector<std::optional<int64_t>> dimensions);
  static MilValue blob(MilType type, std::string file, uint64_t offset);
};

struct MilArgument {
  std::string name;  // a value of the function, when `value` is empty
  std::optional<MilValue> value;
};

struct MilOperation {
  std::string type;
  std::vector<std::pair<std::string, std::vector<MilArgument>>> inputs;
  std::vector<std::pair<std::string, MilType>> outputs;
  std::vector<std::pair<std::string, MilValue>> attributes;
};

struct MilFunction {
  std::string name = "main";
  std::string opset = "CoreML8";
  std::vector<std::pair<std::string, MilType>> inputs;
  std::vector<MilOperation> operations;
  std::vector<std::string> outputs;
  std::vector<std::pair<std::string, MilValue>> attributes;
};

struct MilProgram {
  int64_t version = 1;
  std::vector<MilFunction> functions;
  std::vector<std::pair<std::string, MilValue>> attributes;
};

std::string encodeMilValue(const MilValue& value);
std::string encodeMilOperation(const MilOperation& operation);
std::string encodeMilProgram(const MilProgram& program);
// A Model message: specification version, description, and the program in field 502.
std::string encodeModel(int32_t specificationVersion, const sonmark::coreml::ModelDescription& description,
                        const MilProgram& program);
// A Model holding a NeuralNetwork (field 500) of one layer, for refusals.
std::string encodeNeuralNetworkModel(int32_t specificationVersion,
                                     const sonmark::coreml::ModelDescription& description);

// metadata.json

struct MetadataOptions {
  std::string modelTypeName = "MLModelType_mlProgram";
  int specificationVersion = 9;
  std::string computePrecision = "Mixed (Float16, Int32)";
  std::string storagePrecision;                            // omitted when empty
  std::vector<std::pair<std::string, int64_t>> histogram;  // {"Ios18.add", 2}, …
  // The name a single-function bundle lists its one function under.
  std::string functionName = "main";
};

// The compiler's JSON account of the description: schemas with every number as text, the
// functions (listed for a single function too) and the default function's name.
std::string writeMetadataJson(const sonmark::coreml::ModelDescription& description,
                              const MetadataOptions& options = {});

// Folders

struct CompiledBundleContents {
  std::string modelMil;  // written as given
  sonmark::coreml::ModelDescription description;
  int specificationVersion = 9;
  uint32_t compilerWord = 5;
  // Paths inside the bundle and their bytes: {"weights/weight.bin", …}.
  std::vector<std::pair<std::string, std::string>> weightFiles;
  // Written from the description when absent; no file at all when `writeMetadata` is false.
  std::optional<std::string> metadataJson;
  bool writeMetadata = true;
  MetadataOptions metadata;
};

// A compiled ML program <Name>.mlmodelc: model.mil, coremldata.bin, metadata.json, the weight
// files, and analytics/coremldata.bin.
void writeCompiledBundle(const std::filesystem::path& bundle, const CompiledBundleContents& contents);

struct PackageContents {
  int32_t specificationVersion = 9;
  sonmark::coreml::ModelDescription description;
  MilProgram program;
  std::string weights;  // Data/com.apple.CoreML/weights/weight.bin; no file when empty
  // Written as model.mlmodel in place of the encoded program when set (a NeuralNetwork model).
  std::optional<std::string> modelBytes;
};

inline constexpr std::string_view kPackageModelIdentifier = "4A7C2E10-93B5-4D6F-8E21-5C0B9F3A6D47";
inline constexpr std::string_view kPackageWeightsIdentifier = "C18E5F02-7A4B-4E39-B6D0-2F91E8A7C53B";

// <Name>.mlpackage: Manifest.json naming the model as its root item, model.mlmodel and the weights.
void writePackage(const std::filesystem::path& package, const PackageContents& contents);

// A compiled NeuralNetwork bundle: model.espresso.net, .shape and .weights, the coremldata.bin
// files of such bundles, and metadata.json.
void writeNeuralNetworkBundle(const std::filesystem::path& bundle,
                              const sonmark::coreml::ModelDescription& description);

}  // namespace sonmark::testing::bundle
