/*
 * Lists networks at real sizes and writes one of them out for tools outside C++. The list holds
 * makers, not models, so listing the networks builds no weights. writeRealGeometryNetwork() runs
 * the maker, then stores the bundle and the Python source side by side in a folder named after the
 * network.
 */
#include "Support/Fixtures/RealGeometryFixtures.h"

#include <fstream>

#include "Sonmark/ASR/StreamingChunkSize.h"
#include "Support/Fixtures/ASR/NemotronFixtures.h"
#include "Support/Fixtures/ASR/ParakeetEouFixtures.h"
#include "Support/Fixtures/ASR/ParakeetFixtures.h"
#include "Support/Fixtures/Diarizer/DiarizerFixtures.h"
#include "Support/Fixtures/Diarizer/LSEENDFixtures.h"
#include "Support/Fixtures/Diarizer/SortformerFixtures.h"
#include "Support/Fixtures/TTS/KokoroFixtures.h"
#include "Support/Fixtures/TTS/PocketTtsFixtures.h"
#include "Support/Fixtures/VAD/VadFixtures.h"

namespace sonmark::testing {

const std::vector<RealGeometryNetwork>& realGeometryNetworks() {
  // make takes no arguments, so makers that need some are wrapped in lambdas; the others are
  // stored as they are.
  static const std::vector<RealGeometryNetwork> all = {
      {"ParakeetEncoder24x1024", [] { return parakeet::encoderStackFixture(24); }},
      {"ParakeetDecoder", parakeet::realGeometryDecoderFixture},
      {"ParakeetJoint", parakeet::realGeometryJointFixture},
      {"EouEncoder", [] { return eou::realGeometryEncoderFixture(StreamingChunkSize::allCases().front()); }},
      {"EouDecoder", eou::realGeometryDecoderFixture},
      {"EouJoint", eou::realGeometryJointFixture},
      {"NemotronEncoder", [] { return nemotron::realEncoder(false); }},
      {"NemotronDecoder", [] { return nemotron::realDecoder(false); }},
      {"NemotronJointDecision", [] { return nemotron::realJoint(true); }},
      {"Kokoro5s", [] {
         // Options not set here keep their defaults; workRepeats adds 16 matrix products to a
         // forward call.
         kokoro::ModelOptions options;
         options.styleDimension = kokoro::kRealStyleDimension;
         options.workRepeats = 16;
         return kokoro::kokoroModel(options);
       }},
      {"SileroVad", vad::realVadFixture},
      {"Segmentation", diarizer::realSegmentationFixture},
      {"SpeakerEmbedding", diarizer::realEmbeddingFixture},
      {"Sortformer", sortformer::realSortformerFixture},
      {"LSEENDStep", lseend::realStepModel},
      {"PocketTtsCondStep", pockettts::realCondStepFixture},
      {"PocketTtsFlowLMStep", pockettts::realFlowlmStepFixture},
      {"PocketTtsFlowDecoder", pockettts::realFlowDecoderFixture},
      {"PocketTtsMimiDecoder", pockettts::realMimiDecoderFixture},
  };
  return all;
}

void writeRealGeometryNetwork(const std::filesystem::path& folder, const RealGeometryNetwork& network) {
  const std::filesystem::path target = folder / network.name;
  // An ofstream does not create missing folders, so this must come before forward.py is opened.
  std::filesystem::create_directories(target);
  // Built once, so that the bundle and forward.py come from the same model.
  const FixtureModel model = network.make();
  writeTorchScriptBundle(target, model);
  std::ofstream(target / "forward.py") << model.source;
}

}  // namespace sonmark::testing
