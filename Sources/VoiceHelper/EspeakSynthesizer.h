#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VoiceHelper/SystemVoice.h"

namespace sonmark::voicehelper {

struct EspeakJob;

// The system voices on Linux: espeak-ng, rendering into memory with no audio device.
// espeak-ng keeps global state, so one instance per process; after construction only its
// own synthesis thread calls into the engine.
class EspeakSynthesizer : public SpeechSynthesizer {
 public:
  EspeakSynthesizer();
  ~EspeakSynthesizer() override;
  EspeakSynthesizer(const EspeakSynthesizer&) = delete;
  EspeakSynthesizer& operator=(const EspeakSynthesizer&) = delete;

  std::vector<Voice> speechVoices() const override { return voices_; }
  std::optional<Voice> defaultVoice(const std::string& language) const override;
  void write(const std::string& text, const Voice& voice, BufferCallback callback) override;
  void stopSpeaking() override;

  // 0 when the engine could not start; it then has no voices.
  int sampleRate() const { return sampleRate_; }

 private:
  void run();
  void speak(EspeakJob& job);

  int sampleRate_ = 0;
  std::vector<Voice> voices_;
  std::string currentVoice_;  // touched only by the synthesis thread

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<EspeakJob>> queue_;
  std::shared_ptr<EspeakJob> running_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace sonmark::voicehelper
