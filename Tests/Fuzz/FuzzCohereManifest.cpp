// libFuzzer entry: bytes read as a Cohere "coreml_manifest.json". Every text decodes or fails
// with the decoding error; a decoded manifest encodes to text that decodes to the same manifest,
// and its users read it: the boundary search and the text of a few token ids.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Fuzz/FuzzSupport.h"
#include "Sonmark/ASR/Cohere/CohereTranscribeAsrManager.h"
#include "Sonmark/ASR/Cohere/CohereTranscribeAsrManifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sonmark;
  try {
    const auto manifest = CohereTranscribeAsrManifest::decode(std::string(fuzz::text(data, size)));
    if (CohereTranscribeAsrManifest::decode(manifest.encode()) != manifest) std::abort();
    cohere::boundarySearchSeconds(manifest);
    std::vector<std::int32_t> tokens{-1, 0, 1, 2, 3, 1000};
    for (const auto id : manifest.promptIDs) tokens.push_back(static_cast<std::int32_t>(id));
    if (manifest.eosTokenID) tokens.push_back(static_cast<std::int32_t>(*manifest.eosTokenID));
    cohere::decodeTokens(tokens, manifest);
  } catch (const CohereManifestDecodingError&) {
  }
  return 0;
}
