/*
 * Describes each streaming engine choice by one row of a static table, which the accessors read
 * through entry(). Parsing goes the other way: it walks allCases() and compares each variant's
 * table name with the input. The enum, the table and allCases() therefore have to be extended
 * together.
 */
#include "Sonmark/ASR/StreamingModelVariant.h"

namespace sonmark {
namespace {

struct Entry {
  std::string rawValue;
  std::string displayName;
  StreamingModelVariant::EngineFamily family;
  Repo repo;
  std::optional<StreamingChunkSize> eouChunkSize;
  std::optional<NemotronChunkSize> nemotronChunkSize;
};

// The enum value is the row index, so rows must follow the order of StreamingModelVariant::Value.
// The table is static, which lets rawValue() and displayName() return references that outlast the
// variant object.
const Entry& entry(StreamingModelVariant variant) {
  using Family = StreamingModelVariant::EngineFamily;
  static const std::array<Entry, 5> table = {{
      {"parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", Family::parakeetEou, Repo::parakeetEou160,
       StreamingChunkSize::ms160, std::nullopt},
      {"parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", Family::parakeetEou, Repo::parakeetEou320,
       StreamingChunkSize::ms320, std::nullopt},
      {"parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)", Family::parakeetEou, Repo::parakeetEou1280,
       StreamingChunkSize::ms1280, std::nullopt},
      {"nemotron-560ms", "Nemotron 0.6B (560ms)", Family::nemotron, Repo::nemotronStreaming560, std::nullopt,
       NemotronChunkSize::ms560},
      {"nemotron-1120ms", "Nemotron 0.6B (1120ms)", Family::nemotron, Repo::nemotronStreaming1120, std::nullopt,
       NemotronChunkSize::ms1120},
  }};
  return table[static_cast<std::size_t>(StreamingModelVariant::Value(variant))];
}

}  // namespace

// Takes family names only: "nemotron" is accepted, while the variant name "nemotron-560ms" gives
// no value. The strings must match those rawValue() returns for a round trip to work.
std::optional<StreamingModelVariant::EngineFamily> StreamingModelVariant::EngineFamily::fromRawValue(
    std::string_view rawValue) {
  if (rawValue == "parakeet-eou") return parakeetEou;
  if (rawValue == "nemotron") return nemotron;
  return std::nullopt;
}

std::string StreamingModelVariant::EngineFamily::rawValue() const {
  // Anything other than parakeetEou is named "nemotron", so a third family would need its own
  // branch.
  return value_ == parakeetEou ? "parakeet-eou" : "nemotron";
}

std::optional<StreamingModelVariant> StreamingModelVariant::fromRawValue(std::string_view rawValue) {
  // A variant left out of allCases() could not be parsed, even with a table row. "nemotron-560ms"
  // matches the fourth case; "Nemotron-560ms" matches none.
  for (const StreamingModelVariant variant : allCases()) {
    if (variant.rawValue() == rawValue) return variant;
  }
  return std::nullopt;
}

const std::array<StreamingModelVariant, 5>& StreamingModelVariant::allCases() {
  static const std::array<StreamingModelVariant, 5> cases{parakeetEou160ms, parakeetEou320ms, parakeetEou1280ms,
                                                          nemotron560ms, nemotron1120ms};
  return cases;
}

const std::string& StreamingModelVariant::rawValue() const { return entry(*this).rawValue; }
const std::string& StreamingModelVariant::displayName() const { return entry(*this).displayName; }
StreamingModelVariant::EngineFamily StreamingModelVariant::engineFamily() const { return entry(*this).family; }
Repo StreamingModelVariant::repo() const { return entry(*this).repo; }
std::optional<StreamingChunkSize> StreamingModelVariant::eouChunkSize() const { return entry(*this).eouChunkSize; }
std::optional<NemotronChunkSize> StreamingModelVariant::nemotronChunkSize() const {
  return entry(*this).nemotronChunkSize;
}

}  // namespace sonmark
