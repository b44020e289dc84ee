/*
 * Builds the Mimi decoder's starting state from files on disk, and decodes one latent at a time
 * into a frame of audio samples. The state is a map of named tensors: loading fills it from a JSON
 * manifest and one binary file per tensor, and each decode passes the map to the model and
 * replaces its entries with the tensors the model returns. A decode therefore continues from the
 * one before it, so frames must be decoded in order and one state must not serve two utterances at
 * once.
 */
#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "Sonmark/ModelDownload/ModelNames.h"
#include "Sonmark/Platform/Float16.h"
#include "Sonmark/Platform/ModelFile.h"
#include "Sonmark/TTS/PocketTTS/PocketTtsSynthesizer.h"

namespace sonmark {

namespace {

constexpr auto float32 = MLMultiArrayDataType::float32;
constexpr std::size_t kSamples = PocketTtsConstants::samplesPerFrame;
// What the state tensors of one manifest may hold together (1 GiB of floats): far beyond the
// decoder's own state, a few million values, and all a manifest of a few bytes can make the
// loader allocate.
constexpr std::uint64_t kMaxStateElements = std::uint64_t{1} << 28;

struct StateRow {
  const char* state;
  const char* output;
};

// Pairs each state input of the model with the output that holds its next value. The two names
// often differ and do not follow a pattern: attn0_end_offset is fed from new_end_offset_1, while
// attn1_end_offset is fed from new_end_offset. A wrong pairing would hand a layer another layer's
// state on the next frame.
constexpr std::array<StateRow, 26> kStateRows{{
    {"upsample_partial", "var_82"},
    {"attn0_cache", "var_262"},
    {"attn0_offset", "var_840"},
    {"attn0_end_offset", "new_end_offset_1"},
    {"attn1_cache", "var_479"},
    {"attn1_offset", "var_843"},
    {"attn1_end_offset", "new_end_offset"},
    {"conv0_prev", "var_607"},
    {"conv0_first", "conv0_first"},
    {"convtr0_partial", "var_634"},
    {"res0_conv0_prev", "var_660"},
    {"res0_conv0_first", "res0_conv0_first"},
    {"res0_conv1_prev", "res0_conv1_prev"},
    {"res0_conv1_first", "res0_conv1_first"},
    {"convtr1_partial", "var_700"},
    {"res1_conv0_prev", "var_726"},
    {"res1_conv0_first", "res1_conv0_first"},
    {"res1_conv1_prev", "res1_conv1_prev"},
    {"res1_conv1_first", "res1_conv1_first"},
    {"convtr2_partial", "var_766"},
    {"res2_conv0_prev", "var_792"},
    {"res2_conv0_first", "res2_conv0_first"},
    {"res2_conv1_prev", "res2_conv1_prev"},
    {"res2_conv1_first", "res2_conv1_first"},
    {"conv_final_prev", "var_824"},
    {"conv_final_first", "conv_final_first"},
}};

constexpr std::array<const char*, 4> kOffsetStates{"attn0_offset", "attn0_end_offset", "attn1_offset",
                                                  "attn1_end_offset"};

PocketTTSError invalidEntry(const std::string& name) {
  return PocketTTSError::processingFailed("Invalid mimi_init_state entry: " + name);
}

}  // namespace

// Returns at most `count` values, and fewer when the array is shorter, so a caller that needs the
// full length must check it first, as runMimiDecoder does. The block copy holds only for float32
// elements that lie side by side; other types and strided layouts are read through floatAt,
// element by element.
std::vector<float> PocketTtsSynthesizer::readFloatArray(const MLMultiArray& array, std::size_t count) {
  std::vector<float> values(std::min(count, array.count()));
  if (array.dataType() == float32 && array.isContiguous()) {
    std::copy_n(array.float32Pointer(), values.size(), values.begin());
  } else {
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = array.floatAt(i);
  }
  return values;
}

PocketTtsSynthesizer::MimiState PocketTtsSynthesizer::loadMimiInitialState(const std::filesystem::path& repository) {
  const auto constants = repository / std::string(ModelNames::PocketTTS::constantsBinDir);
  const auto manifest = nlohmann::json::parse(readModelFile(constants / "manifest.json"));
  if (!manifest.is_object() || !manifest.contains("mimi_init_state") || !manifest["mimi_init_state"].is_object()) {
    throw PocketTTSError::processingFailed("Failed to parse mimi_init_state from manifest.json");
  }

  // Every entry is checked, the total among them, before any tensor is made.
  struct Entry {
    std::string name;
    std::vector<int64_t> shape;
    int64_t bytes = 0;
    bool hasZero = false;
  };
  std::vector<Entry> entries;
  std::uint64_t totalElements = 0;
  for (const auto& [name, info] : manifest["mimi_init_state"].items()) {
    // The name becomes a file name: one that could reach outside the state folder is refused.
    if (name.empty() || name == "." || name == ".." ||
        std::any_of(name.begin(), name.end(), [](char c) { return c == '/' || c == '\\' || c == '\0'; })) {
      throw invalidEntry(name);
    }
    // An entry without a usable shape or byte count is skipped, while a bad name or an impossible
    // size fails the whole load.
    if (!info.is_object() || !info.contains("shape") || !info.contains("bytes")) continue;
    const auto& shapeValue = info["shape"];
    const auto& bytesValue = info["bytes"];
    if (!shapeValue.is_array() || !bytesValue.is_number_integer()) continue;
    bool integers = true;
    for (const auto& dimension : shapeValue) integers = integers && dimension.is_number_integer();
    if (!integers) continue;

    std::vector<int64_t> shape;
    std::uint64_t elements = 1;
    bool hasZero = false;
    for (const auto& dimension : shapeValue) {
      // The unsigned case is compared before conversion, because a value above the int64 range
      // would turn negative in get<int64_t>().
      if (dimension.is_number_unsigned() ? dimension.get<std::uint64_t>() > kMaxStateElements
                                         : dimension.get<int64_t>() < 0) {
        throw invalidEntry(name);
      }
      const auto size = dimension.get<int64_t>();
      hasZero = hasZero || size == 0;
      // Dividing the limit avoids an overflowing product. For shape [65536, 8192] the second step
      // compares 65536 with 2^28 / 8192 = 32768 and refuses the entry.
      if (size > 0 && elements > kMaxStateElements / static_cast<std::uint64_t>(size)) throw invalidEntry(name);
      // A zero dimension counts as 1 here, so the remaining dimensions are still checked; hasZero
      // records that the tensor is empty.
      elements *= static_cast<std::uint64_t>(std::max<int64_t>(size, 1));
      shape.push_back(size);
    }
    // A "bytes" beyond any int64 is as unusable as one beyond the tensor.
    if (bytesValue.is_number_unsigned() && bytesValue.get<std::uint64_t>() > std::numeric_limits<int64_t>::max()) {
      throw invalidEntry(name);
    }
    const auto bytes = bytesValue.get<int64_t>();
    // At four bytes per float, the data may fill less than the tensor but never more. With shape
    // [2, 3], 27 bytes give 6 floats and pass, while 28 give 7 and are refused. A zero or negative
    // count passes, and no file is read for it.
    if (!hasZero && bytes > 0 && static_cast<std::uint64_t>(bytes) / 4 > elements) throw invalidEntry(name);
    if (!hasZero && (totalElements += elements) > kMaxStateElements) throw invalidEntry(name);
    entries.push_back({name, std::move(shape), bytes, hasZero});
  }

  MimiState state;
  for (const auto& [name, shape, bytes, hasZero] : entries) {
    auto tensor = MLMultiArray::make(shape, float32);
    if (bytes > 0 && !hasZero) {
      // Rounds down to whole floats, so 27 bytes become 24.
      const std::size_t used = static_cast<std::size_t>(bytes) / 4 * 4;
      const auto file = constants / "mimi_init_state" / (name + ".bin");
      const std::string data = readModelFile(file, used + (std::size_t{16} << 20));
      // A file shorter than the manifest promises is an error; longer data is cut to `used` bytes,
      // which keeps the copy within the tensor.
      if (data.size() < used) throw invalidEntry(name);
      const auto values = floatsFromLittleEndian(std::string_view(data).substr(0, used));
      std::copy(values.begin(), values.end(), tensor->float32Pointer());
    }
    state.tensors[name] = std::move(tensor);
  }
  // The offsets are model inputs that must be present on the first frame, so one that the manifest
  // lacks, or whose entry was skipped, gets a one-element tensor.
  for (const char* name : kOffsetStates) {
    if (!state.tensors.contains(name)) state.tensors[name] = MLMultiArray::make({1}, float32);
  }
  return state;
}

// Needs a latent of at least latentDim values, since that many are copied without a length check.
std::vector<float> PocketTtsSynthesizer::runMimiDecoder(const std::vector<float>& latent, MimiState& state,
                                                        const MLModel& model) {
  auto latentArray = MLMultiArray::make({1, PocketTtsConstants::latentDim}, float32);
  std::copy_n(latent.begin(), PocketTtsConstants::latentDim, latentArray->float32Pointer());
  // Copies the map but shares its tensors, so adding "latent" below leaves the caller's state
  // without that key.
  std::map<std::string, std::shared_ptr<MLMultiArray>> inputs = state.tensors;
  inputs["latent"] = std::move(latentArray);

  const auto outputs = model.prediction(MLDictionaryFeatureProvider(std::move(inputs)));
  const auto audio = outputs->multiArray("var_821");
  if (!audio || audio->count() < kSamples) throw PocketTTSError::processingFailed("Missing Mimi audio output");
  auto samples = readFloatArray(*audio, kSamples);

  // Rows are replaced one after another. If an output is missing, the earlier rows already belong
  // to the next frame, so a state must not be used again after this throws.
  for (const auto& row : kStateRows) {
    auto tensor = outputs->multiArray(row.output);
    if (!tensor) {
      throw PocketTTSError::processingFailed(std::string("Missing Mimi state output: ") + row.output + " (for " +
                                             row.state + ")");
    }
    state.tensors[row.state] = std::move(tensor);
  }
  return samples;
}

}  // namespace sonmark
