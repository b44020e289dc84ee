#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sonmark {

// The model repositories the library fetches from the model hub, each with its hub id, the
// folder of the hub repository that holds its files, and its folder under the model cache.
class Repo {
 public:
  enum Value {
    vad,
    parakeet,
    parakeetV2,
    parakeetCtc110m,
    parakeetCtc06b,
    parakeetEou160,
    parakeetEou320,
    parakeetEou1280,
    nemotronStreaming1120,
    nemotronStreaming560,
    diarizer,
    kokoro,
    sortformer,
    lseend,
    pocketTts,
    qwen3Asr,
    qwen3AsrInt8,
    multilingualG2p,
    parakeetTdtCtc110m,
    tarnParakeetMini,
    tarnParakeetPico,
    tarnParakeetPro,
  };
  static constexpr std::size_t caseCount = 22;

  constexpr Repo(Value value) : value_(value) {}  // NOLINT: cases convert implicitly
  constexpr operator Value() const { return value_; }

  // The case whose raw value equals `rawValue` exactly (case-sensitive), if any.
  static std::optional<Repo> fromRawValue(std::string_view rawValue);
  static const std::array<Repo, caseCount>& allCases();

  const std::string& rawValue() const;
  // The raw value without the organisation; keeps a trailing folder part.
  std::string name() const;
  // The hub repository id: organisation and repository, without a folder part.
  const std::string& remotePath() const;
  // The folder of the hub repository holding this case's files, for shared repositories.
  const std::optional<std::string>& subPath() const;
  // Relative to the model cache root; may name a nested folder.
  const std::string& folderName() const;

 private:
  Value value_;
};

}  // namespace sonmark

template <>
struct std::hash<sonmark::Repo> {
  std::size_t operator()(const sonmark::Repo& repo) const noexcept {
    return std::hash<std::string>{}(repo.rawValue());
  }
};
