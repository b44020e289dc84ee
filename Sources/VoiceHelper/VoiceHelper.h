#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "VoiceHelper/SystemVoice.h"

namespace sonmark::voicehelper {

using Json = nlohmann::ordered_json;

// A failed request; only the message reaches the wire.
class SystemVoiceError : public std::runtime_error {
 public:
  static constexpr const char* domain = "SystemVoice";
  explicit SystemVoiceError(const std::string& message) : std::runtime_error(message) {}
  int code() const { return 1; }
};

SystemVoiceError failure(const std::string& message);

// Higher is better.
int rank(const Voice& voice);

// The installed voices of a language, best first.
std::vector<Voice> voices(const SpeechSynthesizer& synthesizer, const std::string& language);

Json describe(const Voice& voice);

const char* qualityWord(VoiceQuality quality);

// Collects the blocks of one synthesis as 16-bit mono PCM.
class Samples {
 public:
  // True exactly once, for the end block; blocks after it are ignored.
  bool append(const PCMBuffer& buffer);
  // The whole WAV file, or nothing when no audio was collected.
  std::optional<std::string> wav();

 private:
  std::mutex lock;
  std::string pcm;
  double rate = 0;
  bool done = false;
};

// How long a synthesis may go without delivering a block before the request gives up.
inline constexpr std::chrono::milliseconds kDefaultSynthesisIdleLimit{30'000};

// Speaks `text` with `voice` and returns the WAV file; throws SystemVoiceError.
std::string synthesize(SpeechSynthesizer& synthesizer, const std::string& text, const Voice& voice,
                       std::chrono::milliseconds idleLimit = kDefaultSynthesisIdleLimit);

// Turns one request line into its reply.
class RequestHandler {
 public:
  explicit RequestHandler(SpeechSynthesizer& synthesizer,
                          std::chrono::milliseconds idleLimit = kDefaultSynthesisIdleLimit)
      : synthesizer_(synthesizer), idleLimit_(idleLimit) {}

  Json handle(std::string_view line);

 private:
  SpeechSynthesizer& synthesizer_;
  std::chrono::milliseconds idleLimit_;
};

Json readyReply();

// Compact JSON followed by a line feed.
std::string serializeReply(const Json& reply);

std::string base64Encode(std::string_view bytes);

// Removes leading and trailing Unicode whitespace and newlines from UTF-8 text.
std::string trimWhitespace(std::string_view text);

}  // namespace sonmark::voicehelper
