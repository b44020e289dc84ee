#pragma once

#include "Sonmark/ModelDownload/ModelNames.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace sonmark {

// File names of a Parakeet model folder, from the model catalogue.
namespace ParakeetModelFiles = ModelNames::ASR;

// The Parakeet TDT model variants the library knows.
class AsrModelVersion {
 public:
  enum Value { v2, v3, tdtCtc110m, tarnParakeetMini, tarnParakeetPico, tarnParakeetPro };
  static constexpr std::size_t caseCount = 6;

  constexpr AsrModelVersion(Value value) : value_(value) {}  // NOLINT: cases convert implicitly
  constexpr operator Value() const { return value_; }

  // In declaration order, which is also the order inferredVersion tries them.
  static const std::array<AsrModelVersion, caseCount>& allCases();

  // The case name, e.g. "tarnParakeetPro".
  const char* name() const;
  // The repository folder name, which also names the default cache folder.
  const char* folderName() const;
  // The preprocessor already produces encoder output; there is no separate encoder.
  bool hasFusedEncoder() const { return value_ == tdtCtc110m; }
  int64_t encoderHiddenSize() const { return value_ == tdtCtc110m ? 512 : 1024; }
  int64_t decoderLayers() const { return value_ == tdtCtc110m ? 1 : 2; }
  int64_t blankId() const { return (value_ == v2 || value_ == tdtCtc110m) ? 1024 : 8192; }
  // Never fetched from the model hub; installed beforehand.
  bool requiresLocalModels() const {
    return value_ == tarnParakeetMini || value_ == tarnParakeetPico || value_ == tarnParakeetPro;
  }
  // The tar archive of the folder on the hosted model-pack server, for manual installation.
  std::optional<std::string> hostedModelArchiveURL() const;

  // The host of the hosted model-pack server (a setting, "models.sonmark.org" by default).
  static std::string hostedModelPackHost();
  static void setHostedModelPackHost(std::string host);

 private:
  Value value_;
};

}  // namespace sonmark
