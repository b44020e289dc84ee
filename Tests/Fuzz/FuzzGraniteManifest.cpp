// libFuzzer entry: bytes read as a Granite "granite_manifest.json" and as a Granite Plus
// manifest. Every text decodes or fails with the decoding error; a decoded manifest turns into
// JSON that decodes to the same manifest, and the front end accepts or refuses it by name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Fuzz/FuzzSupport.h"
#include "Sonmark/ASR/Granite/GraniteAsrManifest.h"
#include "Sonmark/ASR/Granite/GraniteFeatureExtractor.h"
#include "Sonmark/ASR/Granite/GranitePlusAsrModels.h"
#include "Sonmark/Platform/Error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sonmark;
  const auto input = fuzz::text(data, size);
  try {
    const auto manifest = GraniteAsrManifest::decode(input);
    if (GraniteAsrManifest::fromJson(manifest.toJson()) != manifest) std::abort();
    try {
      GraniteFeatureExtractor(fuzz::scratchFolder() / "model", manifest);
    } catch (const Error&) {
    }
  } catch (const GraniteManifestDecodingError&) {
  }
  try {
    const auto manifest = GranitePlusManifest::decode(input);
    if (GranitePlusManifest::fromJson(manifest.toJson()) != manifest) std::abort();
  } catch (const GraniteManifestDecodingError&) {
  }
  return 0;
}
