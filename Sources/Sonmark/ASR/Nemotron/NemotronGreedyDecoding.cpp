/*
 * Decodes one encoder output greedily: for each encoder frame, a decoder network and a joint
 * network run until the joint yields the blank token or the frame has given ten symbols. The token
 * and the LSTM states are the caller's references, moved on after each emitted token, so passing
 * them to the next call continues the same utterance. runGreedyRnntDecodeLoop takes
 * operationMutex_ and hands over to decodeLoopLocked, which expects it to be held. Tokens go to
 * the sink if one is given, otherwise to appendToken.
 */
#include <chrono>
#include <limits>

#include "Sonmark/ASR/ASRTypes.h"
#include "Sonmark/ASR/Nemotron/NemotronArrayUtilities.h"
#include "Sonmark/ASR/Nemotron/NemotronDecoderInputs.h"
#include "Sonmark/ASR/Nemotron/NemotronStreamingAsrManager.h"
#include "Sonmark/ASR/Nemotron/NemotronTiming.h"

namespace sonmark {
namespace {

// Without this cap, a joint that keeps yielding non-blank tokens would hold the inner loop on one
// frame forever.
constexpr int kMaxSymbolsPerFrame = 10;

// One decoder run with what it was fed, so a run with the same inputs is not repeated.
struct CachedDecoderOutput {
  int32_t token = 0;
  // Owning the input arrays keeps their addresses from being reused while the entry lives, so the
  // loop can compare pointers instead of contents.
  std::shared_ptr<MLMultiArray> hIn;
  std::shared_ptr<MLMultiArray> cIn;
  std::shared_ptr<MLMultiArray> decoderOutput;
  std::shared_ptr<MLMultiArray> hOut;
  std::shared_ptr<MLMultiArray> cOut;
};

// A token as the next decoder input: it must fit 32 bits rather than be cut to them.
int32_t tokenFromJoint(double value, const char* output) {
  // The negated range test also catches NaN, for which both comparisons are false. 2147483647.0
  // passes, 2147483648.0 throws.
  if (!(value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max())) {
    throw ASRError::processingFailed(std::string("Joint output \"") + output + "\" holds a token outside 32 bits");
  }
  return static_cast<int32_t>(value);
}

}  // namespace

void NemotronStreamingAsrManager::runGreedyRnntDecodeLoop(const MLMultiArray& encoded, int64_t numEncoderFrames,
                                                          int32_t& currentToken,
                                                          std::shared_ptr<MLMultiArray>& currentH,
                                                          std::shared_ptr<MLMultiArray>& currentC, bool shouldProfile,
                                                          const TokenSink& tokenSink) {
  // loadModels takes the same mutex, so the models cannot be replaced while a decode loop runs.
  std::lock_guard operation(operationMutex_);
  decodeLoopLocked(encoded, numEncoderFrames, currentToken, currentH, currentC, shouldProfile, tokenSink);
}

void NemotronStreamingAsrManager::decodeLoopLocked(const MLMultiArray& encoded, int64_t numEncoderFrames,
                                                   int32_t& currentToken, std::shared_ptr<MLMultiArray>& currentH,
                                                   std::shared_ptr<MLMultiArray>& currentC, bool shouldProfile,
                                                   const TokenSink& tokenSink) {
  const auto decoder = models_.decoder;
  const auto jointDecision = models_.jointDecision;
  const auto joint = models_.joint;
  // Either kind of joint is enough; when both are loaded, the loop uses jointDecision.
  if (decoder == nullptr || (jointDecision == nullptr && joint == nullptr)) throw ASRError::notInitialized();
  if (encoded.shape().size() != 3) {
    throw ASRError::processingFailed("Model output \"encoded\" has shape " +
                                     MLMultiArray::shapeDescription(encoded.shape()));
  }

  // Everything the loop feeds the models is made once and refilled.
  auto encoderStep = MLMultiArray::make({1, encoded.shape()[1], 1}, MLMultiArrayDataType::float32);
  auto token = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
  auto tokenLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
  tokenLength->int32Pointer()[0] = 1;
  // Only fills the decoder slot of jointInput at construction; the loop puts a real decoder output
  // there before the first joint run.
  auto placeholder = MLMultiArray::make({1, config_.decoderHidden, 1}, MLMultiArrayDataType::float32);
  MutableDecoderInput decoderInput(token, tokenLength, currentH, currentC, "targets", "target_length");
  MutableJointInput jointInput(encoderStep, placeholder, "encoded", "decoder");
  MLPredictionOptions decisionOptions;
  if (jointDecision != nullptr) decisionOptions.outputBackings = NemotronArrays::makeOutputBackings(*jointDecision);
  const MLPredictionOptions defaultOptions;
  const auto blank = static_cast<int64_t>(config_.blankIdx);

  const StageClock loopClock(shouldProfile);
  auto loopInterval = beginProfileInterval("Nemotron.DecodeLoop");
  std::optional<CachedDecoderOutput> cached;

  // With no frames, nothing runs and the caller's token and states stay as they were.
  for (int64_t t = 0; t < numEncoderFrames; ++t) {
    {
      const StageClock clock(shouldProfile);
      auto interval = beginProfileInterval("Nemotron.EncoderStepCopy");
      // jointInput already points at encoderStep, so overwriting its contents is enough to show
      // the joint the new frame.
      NemotronArrays::copyEncoderStep(encoded, t, *encoderStep);
      if (shouldProfile) addProfileTime(&NemotronComponentProfile::encoderStepCopyTime, clock.seconds());
      endProfileInterval("Nemotron.EncoderStepCopy", interval);
    }
    // The only regular exits are a blank and the cap. If a frame yields 17, 4 and blank, the joint
    // runs three times, and the decoder runs for 17, for 4 and, unless cached, for the token
    // carried in. The next frame then starts with the output for 4 still cached.
    for (int symbols = 0;; ++symbols) {
      // After a blank the decoder would see exactly what it saw last time.
      if (!cached || cached->token != currentToken || cached->hIn != currentH || cached->cIn != currentC) {
        token->int32Pointer()[0] = currentToken;
        decoderInput.hIn = currentH;
        decoderInput.cIn = currentC;
        const StageClock clock(shouldProfile);
        auto interval = beginProfileInterval("Nemotron.Decoder");
        const auto output = decoder->prediction(decoderInput);
        if (shouldProfile) addProfileTime(&NemotronComponentProfile::decoderTime, clock.seconds());
        endProfileInterval("Nemotron.Decoder", interval);
        auto decoderOutput = output->multiArray("decoder");
        auto hOut = output->multiArray("h_out");
        auto cOut = output->multiArray("c_out");
        if (decoderOutput == nullptr || hOut == nullptr || cOut == nullptr) {
          throw ASRError::processingFailed("Decoder failed");
        }
        // Replaced only after all three outputs were found. The current states still point at the
        // inputs here; the outputs become current only if the joint emits a token.
        cached = CachedDecoderOutput{currentToken,          currentH,        currentC,
                                     std::move(decoderOutput), std::move(hOut), std::move(cOut)};
      }
      jointInput.decoderStep = cached->decoderOutput;

      int64_t k = 0;
      // jointDecision returns the chosen token itself, while the plain joint returns logits and
      // the choice is made here by argMax.
      if (jointDecision != nullptr) {
        const StageClock clock(shouldProfile);
        auto interval = beginProfileInterval("Nemotron.JointDecision");
        const auto output = jointDecision->prediction(jointInput, decisionOptions);
        if (shouldProfile) addProfileTime(&NemotronComponentProfile::jointDecisionTime, clock.seconds());
        endProfileInterval("Nemotron.JointDecision", interval);
        const auto tokenId = output->multiArray("token_id");
        if (tokenId == nullptr || tokenId->count() == 0) throw ASRError::processingFailed("Joint decision failed");
        k = tokenFromJoint(tokenId->doubleAt(0), "token_id");
      } else if (joint != nullptr) {
        const StageClock clock(shouldProfile);
        auto interval = beginProfileInterval("Nemotron.Joint");
        const auto output = joint->prediction(jointInput, defaultOptions);
        if (shouldProfile) addProfileTime(&NemotronComponentProfile::jointTime, clock.seconds());
        endProfileInterval("Nemotron.Joint", interval);
        const auto logits = output->multiArray("logits");
        if (logits == nullptr) throw ASRError::processingFailed("Joint failed");
        k = tokenFromJoint(static_cast<double>(NemotronArrays::argMax(*logits)), "logits");
      } else {
        throw ASRError::processingFailed("Missing joint model");
      }
      // Counts joint runs, blanks included, not decoder runs: a frame yielding 17, 4 and blank
      // adds three.
      if (shouldProfile) {
        std::lock_guard lock(profileMutex_);
        ++componentProfile_.decodeSteps;
      }

      // Leaving before the updates below keeps token and states unchanged, which is what lets the
      // next frame reuse the cached decoder output.
      if (k == blank) break;
      if (tokenSink) {
        // The frame index counts from the start of this encoder output, not of the whole stream.
        tokenSink(k, t);
      } else {
        appendToken(k);
      }
      // The cast cannot lose bits, since tokenFromJoint has already limited k to 32 bits.
      currentToken = static_cast<int32_t>(k);
      // The states advance together with the token. Because their pointers change, the cache
      // misses even when the same token is emitted twice in a row.
      currentH = cached->hOut;
      currentC = cached->cOut;
      // Tested after the token was kept, so the tenth one (symbols is 9) still counts before the
      // loop moves to the next frame.
      if (symbols + 1 == kMaxSymbolsPerFrame) break;
    }
  }
  // Spans the whole loop, including the token sink, so it exceeds the sum of the stage times.
  if (shouldProfile) addProfileTime(&NemotronComponentProfile::decodeLoopTime, loopClock.seconds());
  endProfileInterval("Nemotron.DecodeLoop", loopInterval);
}

}  // namespace sonmark
