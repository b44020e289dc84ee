/*
 * Implements the recognisers' value types: default configurations, JSON conversion of results and
 * token timings, and the error type with its texts. Reading goes through templates that serve both
 * nlohmann JSON flavours, with the public fromJson overloads as thin entries. A result converts
 * its nested timings and metrics by calling their own converters, so a key change in one of those
 * types also changes the result's JSON. Errors are built by named factories that feed one private
 * constructor, where the description is composed once and stored.
 */
#include "Sonmark/ASR/ASRTypes.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "Sonmark/Platform/Json.h"

namespace sonmark {

// A partly filled last frame counts as a whole one: 16000 samples are 12.5 frames and give 13,
// 1280 give 1, and 0 gives 0.
int64_t ASRConstants::calculateEncoderFrames(int64_t sampleCount) {
  return static_cast<int64_t>(std::ceil(static_cast<double>(sampleCount) / static_cast<double>(samplesPerEncoderFrame)));
}

const char* audioSourceName(AudioSource source) {
  switch (source) {
    case AudioSource::microphone: return "microphone";
    case AudioSource::system: return "system";
  }
  // Reached only for a value outside the enumerators. With no default label in the switch,
  // compilers can warn when a new enumerator lacks a case.
  return "unknown";
}

const TdtConfig& TdtConfig::defaultConfig() {
  // Built on the first call, which C++ makes thread-safe; later calls return a reference to the
  // same object, valid until program exit.
  static const TdtConfig config;
  return config;
}

const ASRConfig& ASRConfig::defaultConfig() {
  // These values repeat the member defaults in the header, so a default-constructed ASRConfig
  // compares equal to this one. Change both places together to keep that.
  static const ASRConfig config(16000, TdtConfig::defaultConfig(), 1024, true, 480000);
  return config;
}

// MARK: - JSON

namespace {

template <class Json>
TokenTiming timingFromJson(const Json& json) {
  return TokenTiming(json.at("token").template get<std::string>(), json.at("tokenId").template get<int64_t>(),
                     json.at("startTime").template get<double>(), json.at("endTime").template get<double>(),
                     json.at("confidence").template get<float>());
}

// A present, non-null value under the key, or nothing.
template <class Json>
const Json* optionalValue(const Json& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return nullptr;
  // Points into the caller's JSON without copying, so it is valid only while that object lives and
  // is not modified.
  return &*it;
}

// The four scalar fields are required and at() throws when one is missing. The other fields stay
// empty when their key is absent or null, but a present value of the wrong type still throws.
template <class Json>
ASRResult resultFromJson(const Json& json) {
  ASRResult result(json.at("text").template get<std::string>(), json.at("confidence").template get<float>(),
                   json.at("duration").template get<double>(), json.at("processingTime").template get<double>());
  if (const Json* timings = optionalValue(json, "tokenTimings")) {
    // The check is needed because range-for also accepts other JSON kinds: an object would yield
    // its values and a single number would yield itself.
    if (!timings->is_array()) {
      throw nlohmann::json::type_error::create(302, "\"tokenTimings\" must be an array", timings);
    }
    std::vector<TokenTiming> list;
    for (const auto& element : *timings) list.push_back(timingFromJson(element));
    // An empty array gives a present but empty list, which stays distinct from a missing key.
    result.tokenTimings = std::move(list);
  }
  if (const Json* metrics = optionalValue(json, "performanceMetrics")) {
    result.performanceMetrics = ASRPerformanceMetrics::fromJson(*metrics);
  }
  if (const Json* detected = optionalValue(json, "ctcDetectedTerms")) {
    result.ctcDetectedTerms = detected->template get<std::vector<std::string>>();
  }
  if (const Json* applied = optionalValue(json, "ctcAppliedTerms")) {
    result.ctcAppliedTerms = applied->template get<std::vector<std::string>>();
  }
  return result;
}

}  // namespace

nlohmann::ordered_json TokenTiming::toJson() const {
  nlohmann::ordered_json object;
  object["token"] = token;
  object["tokenId"] = tokenId;
  object["startTime"] = startTime;
  object["endTime"] = endTime;
  object["confidence"] = json::floatValue(confidence);
  return object;
}

TokenTiming TokenTiming::fromJson(const nlohmann::json& json) { return timingFromJson(json); }
TokenTiming TokenTiming::fromJson(const nlohmann::ordered_json& json) { return timingFromJson(json); }

// Computed from the two fields at each call and independent of performanceMetrics->rtfx, which may
// hold a different value.
float ASRResult::rtfx() const { return static_cast<float>(duration) / static_cast<float>(processingTime); }

ASRResult ASRResult::withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                                   std::optional<std::vector<std::string>> applied) const {
  // Confidence, durations, token timings and metrics carry over unchanged, so the timings still
  // describe the old text. Both term lists are replaced even by nullopt, which clears what the
  // original held.
  ASRResult copy = *this;
  copy.text = std::move(newText);
  copy.ctcDetectedTerms = std::move(detected);
  copy.ctcAppliedTerms = std::move(applied);
  return copy;
}

nlohmann::ordered_json ASRResult::toJson() const {
  nlohmann::ordered_json object;
  object["text"] = text;
  object["confidence"] = json::floatValue(confidence);
  object["duration"] = duration;
  object["processingTime"] = processingTime;
  // The test is for presence, not content: an empty list is written as [] and reads back as an
  // empty list.
  if (tokenTimings) {
    auto array = nlohmann::ordered_json::array();
    for (const auto& timing : *tokenTimings) array.push_back(timing.toJson());
    object["tokenTimings"] = std::move(array);
  }
  if (performanceMetrics) object["performanceMetrics"] = performanceMetrics->toJson();
  if (ctcDetectedTerms) object["ctcDetectedTerms"] = *ctcDetectedTerms;
  if (ctcAppliedTerms) object["ctcAppliedTerms"] = *ctcAppliedTerms;
  return object;
}

ASRResult ASRResult::fromJson(const nlohmann::json& json) { return resultFromJson(json); }
ASRResult ASRResult::fromJson(const nlohmann::ordered_json& json) { return resultFromJson(json); }

// MARK: - ASRError

std::string ASRError::describe(const std::exception_ptr& error) {
  // Must come first, because rethrowing a null exception_ptr is undefined behaviour.
  if (!error) return "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    // The text is copied into the returned string before the handler ends, so it does not depend
    // on the exception staying alive.
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

namespace {

// Composes the text for a case from the payloads that case uses and ignores the rest. A null
// underlying error reads as "unknown error" through describe.
std::string asrErrorDescription(ASRError::Case errorCase, const std::string& message, const std::filesystem::path& url,
                                const std::exception_ptr& underlying) {
  using Case = ASRError::Case;
  switch (errorCase) {
    case Case::processingFailed: return "ASR processing failed: " + message;
    case Case::unsupportedPlatform: return message;
    case Case::streamingConversionFailed: return "Streaming audio conversion failed: " + ASRError::describe(underlying);
    case Case::fileAccessFailed:
      return "Failed to access audio file at " + url.string() + ": " + ASRError::describe(underlying);
    case Case::notInitialized: return "AsrManager not initialized. Call initialize() first.";
    case Case::invalidAudioData: return "Invalid audio data provided. Must be at least 1 second of 16kHz audio.";
    case Case::modelLoadFailed: return "Failed to load Parakeet CoreML models.";
    case Case::modelCompilationFailed: return "CoreML model compilation failed after recovery attempts.";
  }
  return {};
}

}  // namespace

// The order matters. The base is initialised first, so the description is composed from the
// arguments before the members below move them away. The explicit Error::what() is needed too: a
// plain what() would pick this class's override, which reads description_ before it is
// constructed.
ASRError::ASRError(Case errorCase, std::string message, std::filesystem::path url, std::exception_ptr underlying)
    : Error(asrErrorDescription(errorCase, message, url, underlying)),
      case_(errorCase),
      message_(std::move(message)),
      url_(std::move(url)),
      underlying_(std::move(underlying)),
      description_(Error::what()) {}

// The factories are the public way to create an error from its payload; each passes empty values
// for the payloads its case does not use.
ASRError ASRError::processingFailed(std::string message) {
  return ASRError(Case::processingFailed, std::move(message), {}, nullptr);
}
ASRError ASRError::unsupportedPlatform(std::string message) {
  return ASRError(Case::unsupportedPlatform, std::move(message), {}, nullptr);
}
ASRError ASRError::streamingConversionFailed(std::exception_ptr underlying) {
  return ASRError(Case::streamingConversionFailed, {}, {}, std::move(underlying));
}
ASRError ASRError::fileAccessFailed(std::filesystem::path url, std::exception_ptr underlying) {
  return ASRError(Case::fileAccessFailed, {}, std::move(url), std::move(underlying));
}
ASRError ASRError::notInitialized() { return ASRError(Case::notInitialized, {}, {}, nullptr); }
ASRError ASRError::invalidAudioData() { return ASRError(Case::invalidAudioData, {}, {}, nullptr); }
ASRError ASRError::modelLoadFailed() { return ASRError(Case::modelLoadFailed, {}, {}, nullptr); }
ASRError ASRError::modelCompilationFailed() { return ASRError(Case::modelCompilationFailed, {}, {}, nullptr); }

}  // namespace sonmark
