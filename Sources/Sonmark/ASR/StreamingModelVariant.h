#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Sonmark/ASR/NemotronChunkSize.h"
#include "Sonmark/ASR/StreamingChunkSize.h"
#include "Sonmark/ModelDownload/Repo.h"

namespace sonmark {

// The ready-made streaming engine choices.
class StreamingModelVariant {
 public:
  enum Value { parakeetEou160ms, parakeetEou320ms, parakeetEou1280ms, nemotron560ms, nemotron1120ms };

  class EngineFamily {
   public:
    enum Value { parakeetEou, nemotron };
    constexpr EngineFamily(Value value) : value_(value) {}  // NOLINT: cases convert implicitly
    constexpr operator Value() const { return value_; }
    // Matched exactly.
    static std::optional<EngineFamily> fromRawValue(std::string_view rawValue);
    std::string rawValue() const;

   private:
    Value value_;
  };

  constexpr StreamingModelVariant(Value value) : value_(value) {}  // NOLINT: cases convert implicitly
  constexpr operator Value() const { return value_; }

  // Matched exactly: case and every character count.
  static std::optional<StreamingModelVariant> fromRawValue(std::string_view rawValue);
  // The end-of-utterance variants first.
  static const std::array<StreamingModelVariant, 5>& allCases();

  const std::string& rawValue() const;
  // The variant's fixed name; the engine builds its own displayName.
  const std::string& displayName() const;
  EngineFamily engineFamily() const;
  Repo repo() const;
  // Exactly one of the two is present.
  std::optional<StreamingChunkSize> eouChunkSize() const;
  std::optional<NemotronChunkSize> nemotronChunkSize() const;

 private:
  Value value_;
};

}  // namespace sonmark

template <>
struct std::hash<sonmark::StreamingModelVariant> {
  std::size_t operator()(const sonmark::StreamingModelVariant& variant) const noexcept {
    return std::hash<int>{}(static_cast<int>(sonmark::StreamingModelVariant::Value(variant)));
  }
};

template <>
struct std::hash<sonmark::StreamingModelVariant::EngineFamily> {
  std::size_t operator()(const sonmark::StreamingModelVariant::EngineFamily& family) const noexcept {
    return std::hash<int>{}(static_cast<int>(sonmark::StreamingModelVariant::EngineFamily::Value(family)));
  }
};
