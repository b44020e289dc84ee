/*
 * Replaces the speech engine with one whose voices, audio and timing a test decides. Each write
 * records the request and runs the script on a new thread, which hands blocks to the callback as a
 * real engine would. Tests set the public fields before they start speech; the mutex covers only
 * the recorded calls.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VoiceHelper/SystemVoice.h"

namespace sonmark::voicehelper::testing {

// The name is built from the identifier, so a reply that carries only the name still tells which
// voice was used.
inline Voice makeVoice(std::string identifier, std::string language,
                       VoiceQuality quality = VoiceQuality::standard, unsigned traits = 0) {
  return Voice{identifier, "Name of " + identifier, std::move(language), quality, traits};
}

// A scripted engine: a fixed voice list, and a write that by default delivers one 16-bit block
// of `frames` samples at 16 kHz and then the end block, from a thread of its own.
class FakeSynthesizer : public SpeechSynthesizer {
 public:
  using Script = std::function<void(const std::string& text, const Voice& voice, BufferCallback callback)>;

  std::vector<Voice> installed;
  std::map<std::string, std::string> defaults;  // language as reported -> voice identifier
  Script script;
  std::uint32_t frames = 800;

  ~FakeSynthesizer() override {
    // A joinable thread must not be destroyed, and the default script uses members of this object.
    // A test therefore lasts as long as its slowest script.
    for (auto& thread : threads_) thread.join();
  }

  std::vector<Voice> speechVoices() const override { return installed; }

  std::optional<Voice> defaultVoice(const std::string& language) const override {
    const auto it = defaults.find(language);
    if (it == defaults.end()) return std::nullopt;
    for (const auto& voice : installed) {
      // A default that names a voice missing from the list yields no voice.
      if (voice.identifier == it->second) return voice;
    }
    return std::nullopt;
  }

  void write(const std::string& text, const Voice& voice, BufferCallback callback) override {
    {
      std::lock_guard guard(mutex_);
      spoken_.emplace_back(voice.identifier, text);
    }
    Script run = script ? script : [this](const std::string&, const Voice&, BufferCallback deliver) {
      // The samples live only as long as this call, so a receiver has to copy them inside the
      // callback.
      std::vector<std::int16_t> samples(frames, 1000);
      PCMBuffer block{frames, 16000, 1, {}, {samples.data()}, {}};
      deliver(block);
      deliver(PCMBuffer{});
    };
    // Everything is captured by value because the thread outlives write.
    threads_.emplace_back([run, text, voice, callback] { run(text, voice, callback); });
  }

  void stopSpeaking() override {
    std::lock_guard guard(mutex_);
    // Only counts the call; a running script is not interrupted.
    ++stops_;
  }

  int stops() const {
    std::lock_guard guard(mutex_);
    return stops_;
  }
  std::vector<std::pair<std::string, std::string>> spoken() const {
    std::lock_guard guard(mutex_);
    return spoken_;
  }

 private:
  mutable std::mutex mutex_;
  int stops_ = 0;
  std::vector<std::pair<std::string, std::string>> spoken_;  // voice identifier, text
  std::vector<std::thread> threads_;
};

}  // namespace sonmark::voicehelper::testing
