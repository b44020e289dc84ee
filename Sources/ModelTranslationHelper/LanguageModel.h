#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sonmark::modeltranslation {

// Why the language model cannot be used right now.
enum class UnavailableReason { deviceNotEligible, appleIntelligenceNotEnabled, modelNotReady, other };

struct ModelAvailability {
  std::optional<UnavailableReason> unavailableReason;  // nothing: available
  bool isAvailable() const { return !unavailableReason; }
};

struct GenerationOptions {
  enum class Sampling { greedy };
  std::optional<Sampling> sampling;
  std::optional<double> temperature;
  std::optional<int> maximumResponseTokens;
};

// Failures of a model answer. The description starts with the case name, which the protocol
// looks for as a substring.
class GenerationError : public std::runtime_error {
 public:
  enum class Case { exceededContextWindowSize, assetsUnavailable, decodingFailure };
  GenerationError(Case errorCase, const std::string& details);
  Case errorCase() const { return case_; }

 private:
  Case case_;
};

const char* generationErrorCaseName(GenerationError::Case errorCase);

// One conversation bound to its instructions. Each session answers one prompt.
class LanguageModelSession {
 public:
  virtual ~LanguageModelSession() = default;
  // Gets ready for the first prompt; never fails (a failure shows again in respond).
  virtual void prewarm() = 0;
  // Throws GenerationError or any error of the backend.
  virtual std::string respond(const std::string& prompt, const GenerationOptions& options) = 0;
};

class LanguageModel {
 public:
  virtual ~LanguageModel() = default;
  virtual ModelAvailability availability() = 0;
  // Locale identifiers of the languages the model handles (regional variants allowed).
  virtual std::vector<std::string> supportedLanguages() = 0;
  virtual bool supportsLocale(const std::string& identifier) = 0;
  virtual std::unique_ptr<LanguageModelSession> makeSession(const std::string& instructions) = 0;
};

// The level of the running system, in the numbering of the model framework's own releases,
// and the first level that offers the language model. Linux always reports the newest.
inline constexpr int kLanguageModelMinimumSystemLevel = 26;
int currentSystemLevel();

}  // namespace sonmark::modeltranslation
