/*
 * Converts between a chunk length in milliseconds and the published sizes, and gives each size its
 * folder name and model repository.
 */
#include "Sonmark/ASR/NemotronChunkSize.h"

namespace sonmark {

std::optional<NemotronChunkSize> NemotronChunkSize::fromRawValue(int64_t rawValue) {
  for (const NemotronChunkSize size : allCases()) {
    if (size.rawValue() == rawValue) return size;
  }
  return std::nullopt;
}

// fromRawValue searches this list, so a size left out of it cannot be found by number.
const std::array<NemotronChunkSize, 2>& NemotronChunkSize::allCases() {
  static const std::array<NemotronChunkSize, 2> cases{ms1120, ms560};
  return cases;
}

std::string NemotronChunkSize::subdirectory() const {
  return "nemotron_coreml_" + std::to_string(rawValue()) + "ms";
}

Repo NemotronChunkSize::repo() const {
  return value_ == ms1120 ? Repo::nemotronStreaming1120 : Repo::nemotronStreaming560;
}

}  // namespace sonmark
