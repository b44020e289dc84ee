// libFuzzer entry: bytes read as LS-EEND model metadata. Every text decodes or fails with
// nlohmann's errors; decoded metadata is accepted or refused by name, and accepted metadata
// sizes a front end that turns a tenth of a second of audio into feature rows.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Fuzz/FuzzSupport.h"
#include "Sonmark/Diarizer/LSEEND/LSEENDFeatures.h"
#include "Sonmark/Diarizer/LSEEND/LSEENDModelMetadata.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sonmark;
  LSEENDModelMetadata metadata;
  try {
    metadata = LSEENDModelMetadata::fromJsonText(std::string(fuzz::text(data, size)));
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  try {
    metadata.validate();
  } catch (const LSEENDError&) {
    return 0;
  }
  metadata.streamingLatencySeconds();
  const auto samples = std::min<std::int64_t>(metadata.resolvedSampleRate(), 16000) / 10 + 1;
  const std::vector<float> audio(static_cast<std::size_t>(samples), 0.25f);
  try {
    LSEENDOfflineFeatureExtractor(metadata).extractFeatures(audio);
    LSEENDStreamingFeatureExtractor streaming(metadata);
    streaming.pushAudio(audio);
    streaming.finalize();
  } catch (const Error&) {
  }
  return 0;
}
