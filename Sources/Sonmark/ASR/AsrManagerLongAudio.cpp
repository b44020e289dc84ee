#include "Sonmark/ASR/AsrManager.h"

namespace sonmark {

// Audio longer than one window is cut into overlapping chunks by the chunk processor.
ASRResult AsrManager::transcribeLongAudio(std::span<const float> /*audioSamples*/, AudioSource /*source*/,
                                          std::stop_token /*token*/) {
  throw ASRError::processingFailed("Audio longer than one model window needs the chunk processor");
}

}  // namespace sonmark
