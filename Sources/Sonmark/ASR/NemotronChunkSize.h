#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Sonmark/ModelDownload/Repo.h"

namespace sonmark {

// The two published chunk sizes of the Nemotron streaming models. It sits beside the streaming
// engine interface because the engine variants name it; the Nemotron recogniser uses it too.
class NemotronChunkSize {
 public:
  enum Value { ms1120, ms560 };

  constexpr NemotronChunkSize(Value value) : value_(value) {}  // NOLINT: cases convert implicitly
  constexpr operator Value() const { return value_; }

  // Exactly 1120 and 560.
  static std::optional<NemotronChunkSize> fromRawValue(int64_t rawValue);
  static const std::array<NemotronChunkSize, 2>& allCases();

  int64_t rawValue() const { return value_ == ms1120 ? 1120 : 560; }
  // "nemotron_coreml_" + raw value + "ms".
  std::string subdirectory() const;
  Repo repo() const;

 private:
  Value value_;
};

}  // namespace sonmark

template <>
struct std::hash<sonmark::NemotronChunkSize> {
  std::size_t operator()(const sonmark::NemotronChunkSize& size) const noexcept {
    return std::hash<int64_t>{}(size.rawValue());
  }
};
