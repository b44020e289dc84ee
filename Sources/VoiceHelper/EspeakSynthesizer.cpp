#include "VoiceHelper/EspeakSynthesizer.h"

#include <espeak-ng/speak_lib.h>

#include <atomic>
#include <cstring>
#include <utility>

namespace sonmark::voicehelper {

struct EspeakJob {
  std::string text;
  std::string voiceIdentifier;
  BufferCallback callback;
  std::atomic<bool> cancelled{false};
  int sampleRate = 0;
};

namespace {

std::string lowercased(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The engine's language list is pairs of a priority byte and a NUL-terminated code,
// ended by a zero byte; the first code is the voice's language.
std::string firstLanguage(const char* languages) {
  if (languages == nullptr || languages[0] == '\0') return {};
  return std::string(languages + 1);
}

int receive(short* wav, int count, espeak_EVENT* event) {
  auto* job = event != nullptr ? static_cast<EspeakJob*>(event->user_data) : nullptr;
  if (job == nullptr) return 0;
  if (job->cancelled) return 1;
  // The engine marks its own end with a null block; ours follows once espeak_Synth returns.
  if (wav == nullptr || count <= 0) return 0;
  PCMBuffer buffer;
  buffer.frameLength = static_cast<std::uint32_t>(count);
  buffer.sampleRate = job->sampleRate;
  buffer.channelCount = 1;
  buffer.int16ChannelData = {reinterpret_cast<const std::int16_t*>(wav)};
  job->callback(buffer);
  return job->cancelled ? 1 : 0;
}

}  // namespace

EspeakSynthesizer::EspeakSynthesizer() {
  // Synchronous output on a thread of our own: the engine's asynchronous retrieval mode
  // races with termination, and this way every utterance ends where we can see it.
  const int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT);
  if (rate > 0) {
    sampleRate_ = rate;
    espeak_SetSynthCallback(&receive);
    for (const espeak_VOICE** entry = espeak_ListVoices(nullptr); entry != nullptr && *entry != nullptr;
         ++entry) {
      const espeak_VOICE* voice = *entry;
      if (voice->identifier == nullptr || voice->name == nullptr) continue;
      voices_.push_back(Voice{voice->identifier, voice->name, firstLanguage(voice->languages),
                              VoiceQuality::standard, 0});
    }
  }
  worker_ = std::thread([this] { run(); });
}

EspeakSynthesizer::~EspeakSynthesizer() {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  stopSpeaking();
  wake_.notify_all();
  worker_.join();
  if (sampleRate_ > 0) espeak_Terminate();
}

std::optional<Voice> EspeakSynthesizer::defaultVoice(const std::string& language) const {
  const std::string wanted = lowercased(language);
  for (const auto& voice : voices_) {
    if (lowercased(voice.language) == wanted) return voice;
  }
  return std::nullopt;
}

void EspeakSynthesizer::write(const std::string& text, const Voice& voice, BufferCallback callback) {
  auto job = std::make_shared<EspeakJob>();
  job->text = text;
  job->voiceIdentifier = voice.identifier;
  job->callback = std::move(callback);
  job->sampleRate = sampleRate_;
  {
    std::lock_guard guard(mutex_);
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void EspeakSynthesizer::stopSpeaking() {
  std::lock_guard guard(mutex_);
  if (running_) running_->cancelled = true;
  for (const auto& job : queue_) job->cancelled = true;
}

void EspeakSynthesizer::run() {
  for (;;) {
    std::shared_ptr<EspeakJob> job;
    {
      std::unique_lock guard(mutex_);
      wake_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      running_ = job;
    }
    speak(*job);
    {
      std::lock_guard guard(mutex_);
      running_.reset();
    }
    // The end block comes whatever happened above.
    job->callback(PCMBuffer{0, static_cast<double>(job->sampleRate), 1, {}, {}, {}});
  }
}

void EspeakSynthesizer::speak(EspeakJob& job) {
  if (sampleRate_ <= 0 || job.cancelled) return;
  if (currentVoice_ != job.voiceIdentifier) {
    currentVoice_.clear();
    if (espeak_SetVoiceByName(job.voiceIdentifier.c_str()) != EE_OK) return;
    currentVoice_ = job.voiceIdentifier;
  }
  // Plain text: no markup, no phoneme input.
  espeak_Synth(job.text.c_str(), job.text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr,
               &job);
}

}  // namespace sonmark::voicehelper
