#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sonmark::voicehelper {

enum class VoiceQuality { standard, enhanced, premium };

// Bits of `Voice::traits`.
inline constexpr unsigned kNoveltyVoiceTrait = 1;
inline constexpr unsigned kPersonalVoiceTrait = 2;

struct Voice {
  std::string identifier;
  std::string name;
  std::string language;  // as the engine reports it
  VoiceQuality quality = VoiceQuality::standard;
  unsigned traits = 0;
};

// One block of synthesised audio. The channel arrays are views valid only during the
// callback; a representation the block does not offer is an empty vector. A block with
// `frameLength` 0 marks the end of the utterance.
struct PCMBuffer {
  std::uint32_t frameLength = 0;
  double sampleRate = 0;
  std::uint32_t channelCount = 0;
  std::vector<const float*> floatChannelData;
  std::vector<const std::int16_t*> int16ChannelData;
  std::vector<const std::int32_t*> int32ChannelData;
};

using BufferCallback = std::function<void(const PCMBuffer&)>;

// The installed speech engine.
class SpeechSynthesizer {
 public:
  virtual ~SpeechSynthesizer() = default;

  // Every installed voice, in the engine's order.
  virtual std::vector<Voice> speechVoices() const = 0;

  // The engine's default voice for a language code, if it has one.
  virtual std::optional<Voice> defaultVoice(const std::string& language) const = 0;

  // Speaks `text` with `voice`, delivering the audio to `callback` on a thread of the engine's
  // own, then one end block, also when synthesis fails. Returns without waiting.
  virtual void write(const std::string& text, const Voice& voice, BufferCallback callback) = 0;

  // Ends every utterance written so far as soon as the engine allows; their end blocks still come.
  virtual void stopSpeaking() = 0;
};

}  // namespace sonmark::voicehelper
