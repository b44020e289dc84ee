#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "VoiceHelper/ReplyBuffer.h"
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

// Standard base64 with padding, appended to a reply as the bytes arrive.
class Base64Encoder {
 public:
  explicit Base64Encoder(ReplyBuffer& out) : out_(out) {}

  void append(std::string_view bytes);
  // Writes the last group, padded. Nothing may be appended after it.
  void finish();

  // Exactly `count` bytes, a multiple of three, as 4 * count / 3 characters at `out`.
  static void encodeGroups(const unsigned char* bytes, std::size_t count, char* out);

 private:
  ReplyBuffer& out_;
  unsigned char pending_[3] = {};
  std::size_t pendingCount_ = 0;
};

// Collects the blocks of one synthesis as 16-bit mono PCM, encoded straight into base64
// behind the text it starts with, so no copy of the audio is ever held.
class Samples {
 public:
  explicit Samples(ReplyBuffer start = ReplyBuffer());
  Samples(const Samples&) = delete;
  Samples& operator=(const Samples&) = delete;

  // True exactly once, for the end block; blocks after it are ignored.
  bool append(const PCMBuffer& buffer);
  // The starting text followed by the whole WAV file in base64, or nothing when no audio was
  // collected. The text is handed over once; blocks after it are ignored.
  std::optional<ReplyBuffer> wav();

 private:
  std::mutex lock;
  ReplyBuffer text;
  Base64Encoder encoder{text};
  // Where the WAV's base64 begins. The header's sizes are known only at the end, so its
  // characters, which take in the first sample byte too, are written last.
  std::size_t headerStart = 0;
  std::size_t pcmBytes = 0;
  unsigned char firstPCMByte = 0;
  double rate = 0;
  bool done = false;
  bool taken = false;
};

// How long a synthesis may go without delivering a block before the request gives up.
inline constexpr std::chrono::milliseconds kDefaultSynthesisIdleLimit{30'000};

// Speaks `text` with `voice` and returns `start` followed by the WAV file in base64; throws
// SystemVoiceError.
ReplyBuffer synthesize(SpeechSynthesizer& synthesizer, const std::string& text, const Voice& voice,
                       std::chrono::milliseconds idleLimit = kDefaultSynthesisIdleLimit,
                       ReplyBuffer start = ReplyBuffer());

// Turns one request line into its reply line.
class RequestHandler {
 public:
  explicit RequestHandler(SpeechSynthesizer& synthesizer,
                          std::chrono::milliseconds idleLimit = kDefaultSynthesisIdleLimit)
      : synthesizer_(synthesizer), idleLimit_(idleLimit) {}

  // The whole reply line, line feed included.
  ReplyBuffer handle(std::string_view line);

 private:
  SpeechSynthesizer& synthesizer_;
  std::chrono::milliseconds idleLimit_;
};

Json readyReply();
// The reply to a line that is not a JSON object (or holds a NUL byte).
Json invalidReply();

// Compact JSON followed by a line feed.
std::string serializeReply(const Json& reply);

// Removes leading and trailing Unicode whitespace and newlines from UTF-8 text.
std::string trimWhitespace(std::string_view text);

}  // namespace sonmark::voicehelper
