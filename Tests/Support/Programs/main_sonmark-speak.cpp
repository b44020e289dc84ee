// Writes SpeechWorker frames that the speakable fixture sets transcribe as the given texts:
//   sonmark-speak "hello world" "good morning" | SpeechWorker <fixture-set-folder>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Support/Fixtures/ASR/ParakeetFixtures.h"

namespace {

constexpr const char* kUsage = "usage: sonmark-speak <text> [text ...]   (letters a-z and spaces)\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace sonmark::testing::parakeet;
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 64;
  }
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    std::vector<SpokenToken> tokens;
    // The ids carry over in order, each with the same two fixed values.
    for (auto id : tokensForText(argv[i])) tokens.push_back({id, 1, 0.9f});
    // Two frames more than there are tokens, so 3 tokens ask for 5 frames; the sample count never
    // drops below 16000, however short the text.
    const auto frames = static_cast<int64_t>(tokens.size()) + 2;
    const auto samples = speakTokens(tokens, std::max<int64_t>(16000, frames * kSamplesPerFrame));
    const auto bytes = static_cast<std::uint32_t>(samples.size() * sizeof(float));
    // The length counts bytes, not samples, and goes out lowest byte first: 16000 floats are 64000
    // bytes, written as 00 FA 00 00.
    unsigned char length[4] = {static_cast<unsigned char>(bytes), static_cast<unsigned char>(bytes >> 8),
                               static_cast<unsigned char>(bytes >> 16), static_cast<unsigned char>(bytes >> 24)};
    if (std::fwrite(length, 1, 4, stdout) != 4 ||
        std::fwrite(samples.data(), sizeof(float), samples.size(), stdout) != samples.size()) {
      return 1;
    }
  }
  // Output may still sit in the stdio buffer, so a failed write can first show up here.
  return std::fflush(stdout) == 0 ? 0 : 1;
}
