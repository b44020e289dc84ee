/*
 * Creates the synthesizer's logger on first call and returns that same instance afterwards.
 */
#include "Sonmark/TTS/PocketTTS/PocketTtsSynthesizer.h"

#include "Sonmark/Foundation/AppLogger.h"

namespace sonmark {

const AppLogger& PocketTtsSynthesizer::logger() {
  static const AppLogger instance("PocketTtsSynthesizer");
  return instance;
}

}  // namespace sonmark
