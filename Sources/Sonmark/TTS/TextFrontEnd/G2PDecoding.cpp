/*
 * Holds the steps two grapheme-to-phoneme decoders have in common: loading a model pair, packing
 * ids into a one-row array and picking the best next id from the logits. The functions keep no
 * state of their own.
 */
#include "Sonmark/TTS/TextFrontEnd/G2PDecoding.h"

#include <cstdlib>
#include <limits>

namespace sonmark::g2p {

bool runningInCI() { return std::getenv("CI") != nullptr; }

std::pair<std::shared_ptr<MLModel>, std::shared_ptr<MLModel>> loadModels(
    const std::filesystem::path& folder, std::string_view encoderFile, std::string_view decoderFile,
    const std::function<void(std::string_view file, const std::filesystem::path& path)>& missing) {
  const std::filesystem::path encoderPath = folder / std::string(encoderFile);
  const std::filesystem::path decoderPath = folder / std::string(decoderFile);
  // The callback is expected to throw; if it returned, loading would go on with the absent path.
  // Both files are checked before either is loaded.
  if (!std::filesystem::exists(encoderPath)) missing(encoderFile, encoderPath);
  if (!std::filesystem::exists(decoderPath)) missing(decoderFile, decoderPath);
  MLModelConfiguration configuration;
  configuration.computeUnits = MLComputeUnits::cpuOnly;
  auto encoder = MLModel::load(encoderPath, configuration);
  return {std::move(encoder), MLModel::load(decoderPath, configuration)};
}

std::shared_ptr<MLMultiArray> int32Row(const std::vector<std::int32_t>& values) {
  auto array = MLMultiArray::make({1, static_cast<std::int64_t>(values.size())}, MLMultiArrayDataType::int32);
  for (std::size_t i = 0; i < values.size(); ++i) array->setInt32(i, values[i]);
  return array;
}

std::optional<std::int32_t> greatestLogit(const MLMultiArray& logits, std::int64_t n) {
  const auto& shape = logits.shape();
  // The rank is tested first, since the later conditions index the shape.
  if (shape.size() < 3 || n < 1 || shape[0] < 1 || shape[1] < n) return std::nullopt;
  const std::int64_t vocabulary = shape.back();
  if (vocabulary > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  // Row [0, n − 1] with any dimensions between it and the last at index 0.
  std::int64_t rowStride = 1;
  // For shape [1, 5, 1, 80] and n = 3 the stride is 80, so the row starts at element 160.
  for (std::size_t d = 2; d < shape.size(); ++d) rowStride *= shape[d];
  const auto rowStart = static_cast<std::size_t>((n - 1) * rowStride);
  if (vocabulary > 0 && rowStart + static_cast<std::size_t>(vocabulary) > logits.count()) return std::nullopt;
  std::int32_t best = 0;
  float bestValue = -std::numeric_limits<float>::infinity();
  for (std::int64_t j = 0; j < vocabulary; ++j) {
    const float value = logits.floatAt(rowStart + static_cast<std::size_t>(j));
    // A NaN never compares greater, so it is passed over; a row with nothing above minus infinity
    // yields id 0.
    if (value > bestValue) {
      bestValue = value;
      best = static_cast<std::int32_t>(j);
    }
  }
  return best;
}

}  // namespace sonmark::g2p
