/*
 * Decodes encoder frames into tokens greedily. For each step the joint model gets one encoder
 * frame and the projection of the last decoder run, and answers with a token, its probability and
 * a duration in frames. A blank moves on through the frames with the same projection, while a
 * token is recorded and fed to the decoder for the next one. The caller's TdtDecoderState links
 * successive chunks: it supplies the starting token, arrays and frame, and receives them back at
 * the end.
 */
#include "Sonmark/ASR/Parakeet/TdtDecoderV3.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "Sonmark/ASR/Parakeet/EncoderFrameView.h"
#include "Sonmark/Foundation/ANEMemoryUtils.h"
#include "Sonmark/Platform/Concurrency.h"

namespace sonmark {

namespace {

constexpr int64_t kProjectionSize = ASRConstants::decoderHiddenSize;

bool fitsInt32(int64_t value) {
  return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

// Decoder model input over the state's own arrays, rebuilt per run without copying.
class DecoderInput : public MLFeatureProvider {
 public:
  // h_in and c_in are the very arrays that runDecoder also names as output backings, so a run
  // reads the old state and leaves the new one in the same storage.
  DecoderInput(std::shared_ptr<MLMultiArray> targets, std::shared_ptr<MLMultiArray> targetLength,
               std::shared_ptr<MLMultiArray> hidden, std::shared_ptr<MLMultiArray> cell)
      : targets_(std::move(targets)),
        targetLength_(std::move(targetLength)),
        hidden_(std::move(hidden)),
        cell_(std::move(cell)) {}

  std::set<std::string> featureNames() const override { return {"targets", "target_length", "h_in", "c_in"}; }
  std::optional<MLFeatureValue> featureValue(const std::string& name) const override {
    if (name == "targets") return MLFeatureValue(targets_);
    if (name == "target_length") return MLFeatureValue(targetLength_);
    if (name == "h_in") return MLFeatureValue(hidden_);
    if (name == "c_in") return MLFeatureValue(cell_);
    return std::nullopt;
  }

 private:
  std::shared_ptr<MLMultiArray> targets_;
  std::shared_ptr<MLMultiArray> targetLength_;
  std::shared_ptr<MLMultiArray> hidden_;
  std::shared_ptr<MLMultiArray> cell_;
};

// One checked answer of the joint model: the confidence lies in 0 to 1, and the duration is in
// encoder frames, already mapped from its bin.
struct JointDecision {
  int64_t token = 0;
  float confidence = 0;
  int64_t duration = 0;
};

}  // namespace

std::string shapeString(const MLMultiArray& array) {
  std::string text;
  for (std::size_t i = 0; i < array.shape().size(); ++i) {
    if (i > 0) text += "x";
    text += std::to_string(array.shape()[i]);
  }
  return text;
}

std::optional<MLFeatureValue> ReusableJointInput::featureValue(const std::string& name) const {
  // The same two arrays are handed out at every call, so the decoding loop changes their contents
  // and keeps one input object.
  if (name == "encoder_step") return MLFeatureValue(encoderStep_);
  if (name == "decoder_step") return MLFeatureValue(decoderStep_);
  return std::nullopt;
}

TdtDecoderV3::TdtDecoderV3(ASRConfig config, AppLogger logger) : logger_(std::move(logger)), config_(std::move(config)) {}

std::shared_ptr<MLMultiArray> TdtDecoderV3::extractFeatureValue(const MLFeatureProvider& provider,
                                                                const std::string& key,
                                                                const std::string& errorMessage) {
  auto array = provider.multiArray(key);
  if (!array) throw ASRError::processingFailed(errorMessage);
  return array;
}

int64_t TdtDecoderV3::mapDurationBin(int64_t index, const std::vector<int64_t>& durationBins) {
  // With bins {0, 1, 2, 4}, index 3 means 4 frames and index 4 throws.
  if (index < 0 || index >= static_cast<int64_t>(durationBins.size())) {
    throw ASRError::processingFailed("Duration bin index out of range: " + std::to_string(index));
  }
  return durationBins[static_cast<std::size_t>(index)];
}

// Accepts a projection laid out as [1, 1, size] or [1, size, 1] and writes it as [1, size, 1], the
// layout the joint input uses. Other ranks, batches, element types or more than one time step
// throw before anything is copied.
std::shared_ptr<MLMultiArray> TdtDecoderV3::normalizeDecoderProjection(const MLMultiArray& projection,
                                                                       std::shared_ptr<MLMultiArray> destination) {
  const auto& shape = projection.shape();
  if (shape.size() != 3) {
    throw ASRError::processingFailed("Invalid decoder projection rank: " + MLMultiArray::shapeDescription(shape));
  }
  if (shape[0] != 1) throw ASRError::processingFailed("Unsupported decoder batch dimension: " + std::to_string(shape[0]));
  if (projection.dataType() != MLMultiArrayDataType::float32) {
    throw ASRError::processingFailed(std::string("Unsupported decoder projection type: ") +
                                     dataTypeName(projection.dataType()));
  }
  std::size_t hiddenAxis = 0;
  if (shape[2] == kProjectionSize) {
    hiddenAxis = 2;
  } else if (shape[1] == kProjectionSize) {
    hiddenAxis = 1;
  } else {
    throw ASRError::processingFailed("Decoder projection hidden size mismatch: " +
                                     MLMultiArray::shapeDescription(shape));
  }
  // Axis 0 is the batch, so the time axis is whichever of 1 and 2 does not hold the hidden size.
  const std::size_t timeAxis = hiddenAxis == 2 ? 1 : 2;
  if (shape[timeAxis] != 1) {
    throw ASRError::processingFailed("Decoder projection time axis must be 1: " + MLMultiArray::shapeDescription(shape));
  }
  if (destination) {
    // A prepared destination has to match exactly, since the copy below writes through its stride
    // without further checks on its size.
    if (destination->dataType() != MLMultiArrayDataType::float32 ||
        destination->shape() != std::vector<int64_t>{1, kProjectionSize, 1}) {
      throw ASRError::processingFailed("Prepared decoder step shape mismatch: " + shapeString(*destination));
    }
  } else {
    destination = ANEOptimizer::createANEAlignedArray({1, kProjectionSize, 1}, MLMultiArrayDataType::float32);
  }
  const int64_t destinationStride = destination->strides()[1];
  const int64_t sourceStride = projection.strides()[hiddenAxis];
  // Keeping both strides within 32 bits means the offset products below cannot overflow 64 bits.
  if (!fitsInt32(destinationStride)) throw ASRError::processingFailed("Decoder destination stride exceeds supported range");
  if (!fitsInt32(sourceStride)) throw ASRError::processingFailed("Decoder projection stride exceeds supported range");
  // Bounded by the storage the strides reach, so padded layouts are accepted as well.
  const int64_t span = static_cast<int64_t>(projection.storageSpan());
  // For a size of 640 and a stride of 16 the last element lies at 639 * 16 = 10224, so the storage
  // must span at least 10225 elements. A negative stride gives a negative offset and is refused
  // too.
  const int64_t lastOffset = (kProjectionSize - 1) * sourceStride;
  if (lastOffset < 0 || lastOffset >= span) {
    throw ASRError::processingFailed("Decoder projection stride exceeds buffer bounds");
  }
  const float* source = static_cast<const float*>(projection.dataPointer());
  float* target = static_cast<float*>(destination->dataPointer());
  if (sourceStride == 1 && destinationStride == 1) {
    // memmove allows the two ranges to overlap, and nothing needs copying when the projection
    // already is the destination.
    if (source != target) std::memmove(target, source, kProjectionSize * sizeof(float));
  } else {
    for (int64_t i = 0; i < kProjectionSize; ++i) target[i * destinationStride] = source[i * sourceStride];
  }
  return destination;
}

TdtHypothesis TdtDecoderV3::decodeWithTimings(const std::shared_ptr<MLMultiArray>& encoderOutput,
                                              int64_t encoderSequenceLength, int64_t actualAudioFrames,
                                              const MLModel& decoderModel, const MLModel& jointModel,
                                              TdtDecoderState& state, int64_t contextFrameAdjustment,
                                              bool isLastChunk, int64_t globalFrameOffset, std::stop_token token,
                                              std::optional<int64_t> leftContextFrames) {
  // The loop works on three positions: t is the frame being decided, next is where the decision
  // leads, and activeFrame is next limited to the last frame so that it can be read. Returned
  // timestamps have globalFrameOffset added, while t itself stays local to this chunk.
  const auto& tdt = config_.tdtConfig;
  const int64_t blank = tdt.blankId;
  // Frames beyond the real audio are padding, so the main loop stops at the smaller of the two
  // lengths.
  const int64_t effective = std::min(actualAudioFrames, encoderSequenceLength);
  const int64_t lastFrame = effective - 1;

  TdtHypothesis hyp;
  // Copies the record but shares its arrays, so decoder runs on hyp.decState also write into the
  // caller's arrays.
  hyp.decState = state;
  if (encoderSequenceLength < 2) return hyp;

  const EncoderFrameView view(encoderOutput, encoderSequenceLength, config_.encoderHiddenSize);

  int64_t t = 0;
  // Picks the first frame. Without a timeJump the adjustment is used as it is. Otherwise the two
  // are added and held at 0 or above: a jump of 3 with an adjustment of -1 starts at frame 2. When
  // both are 0, the frames repeated from the previous chunk are skipped, at most
  // repeatedContextFrames of them.
  if (!state.timeJump) {
    t = contextFrameAdjustment;
  } else if (*state.timeJump != 0 || contextFrameAdjustment != 0) {
    t = std::max<int64_t>(0, *state.timeJump + contextFrameAdjustment);
  } else {
    t = std::clamp<int64_t>(leftContextFrames.value_or(repeatedContextFrames), 0, repeatedContextFrames);
  }
  if (t >= effective) return hyp;

  hyp.lastToken = state.lastToken;

  // Everything the loop feeds the models is allocated once here and refilled.
  auto targets = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
  auto targetLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
  // Stays 1 throughout, as the decoder is fed a single token per run.
  targetLength->setInt32(0, 1);
  auto encoderStep =
      ANEOptimizer::createANEAlignedArray({1, config_.encoderHiddenSize, 1}, MLMultiArrayDataType::float32);
  auto decoderStep = ANEOptimizer::createANEAlignedArray({1, kProjectionSize, 1}, MLMultiArrayDataType::float32);
  encoderStep->resetData(0);
  decoderStep->resetData(0);
  const ReusableJointInput jointInput(encoderStep, decoderStep);
  float* encoderStepData = encoderStep->float32Pointer();
  const int64_t encoderStepStride = encoderStep->strides()[1];
  int32_t* targetData = targets->int32Pointer();

  // Runs the decoder on the state's arrays, which it overwrites in place.
  const auto runDecoder = [&](int64_t label, TdtDecoderState& on) -> std::shared_ptr<MLMultiArray> {
    // The targets array holds 32-bit integers, so a larger id would be cut to a different token.
    if (label < std::numeric_limits<int32_t>::min() || label > std::numeric_limits<int32_t>::max()) {
      throw ASRError::processingFailed("Token id out of range: " + std::to_string(label));
    }
    *targetData = static_cast<int32_t>(label);
    // The new state is written over the one just read. If the model returns other arrays than
    // these backings, update below takes those instead.
    predictionOptions_.outputBackings = {{"h_out", on.hiddenState}, {"c_out", on.cellState}};
    const DecoderInput input(targets, targetLength, on.hiddenState, on.cellState);
    auto output = decoderModel.prediction(input, predictionOptions_);
    on.update(*output);
    return extractFeatureValue(*output, "decoder", "Invalid decoder output");
  };

  // Joint outputs are read from the arrays the model returns (the runtime hands them back
  // without copying), so a wrong element count reaches the check below.
  const auto runJoint = [&]() -> JointDecision {
    // The options object is shared with runDecoder, so the decoder's backings have to be removed
    // before the joint model runs.
    predictionOptions_.outputBackings.clear();
    auto output = jointModel.prediction(jointInput, predictionOptions_);
    auto tokenId = extractFeatureValue(*output, "token_id", "Joint decision output missing token_id");
    auto tokenProb = extractFeatureValue(*output, "token_prob", "Joint decision output missing token_prob");
    auto duration = extractFeatureValue(*output, "duration", "Joint decision output missing duration");
    if (tokenId->count() != 1 || tokenProb->count() != 1 || duration->count() != 1) {
      throw ASRError::processingFailed("Joint decision returned unexpected tensor shapes");
    }
    JointDecision decision;
    decision.token = tokenId->int32At(0);
    const float probability = tokenProb->floatAt(0);
    // NaN or infinity becomes 0 and 1.2 becomes 1, which keeps the summed score finite.
    decision.confidence = std::isfinite(probability) ? std::clamp(probability, 0.0f, 1.0f) : 0.0f;
    decision.duration = mapDurationBin(duration->int32At(0), tdt.durationBins);
    return decision;
  };

  // The projection for the current step: the cached one, or a fresh uncached decoder run.
  const auto projectionFor = [&](TdtDecoderState& working) -> std::shared_ptr<MLMultiArray> {
    // The cached projection belongs to the last emitted token and stays valid across blanks. It
    // can be missing when a previous chunk supplied lastToken but no projection; that token is
    // then run again.
    if (state.predictorOutput) return state.predictorOutput;
    return runDecoder(hyp.lastToken.value_or(blank), working);
  };

  // Priming.
  if (!hyp.lastToken && !state.predictorOutput) {
    // With no token from an earlier chunk the stream starts here: both arrays are zeroed and the
    // blank serves as start label.
    state.hiddenState->resetData(0);
    state.cellState->resetData(0);
    state.predictorOutput = runDecoder(blank, state);
    TdtDecoderState primed = state;
    // The projection is kept in state alone, while both records go on sharing the hidden and cell
    // arrays.
    primed.predictorOutput = nullptr;
    hyp.decState = primed;
  }

  const auto emit = [&](int64_t tokenId, int64_t timestamp, float confidence, int64_t duration) {
    hyp.ySequence.push_back(tokenId);
    // Local frame 10 with a global offset of 150 is reported as frame 160.
    hyp.timestamps.push_back(timestamp + globalFrameOffset);
    hyp.tokenConfidences.push_back(confidence);
    hyp.tokenDurations.push_back(duration);
    // The score is the plain sum of the clamped confidences, not of logarithms.
    hyp.score += confidence;
    hyp.lastToken = tokenId;
    // The working state is hyp.decState; its own cached field is carried over unchanged.
    state.predictorOutput = runDecoder(tokenId, *hyp.decState);
  };

  int64_t activeFrame = std::min(lastFrame, t);
  int64_t emitted = 0;
  // -1 stands for no frame with a counted emission; it is set again after a forced advance.
  int64_t lastEmissionFrame = -1;
  int64_t symbolsAtFrame = 0;
  while (t < effective) {
    checkCancellation(token);
    TdtDecoderState& working = *hyp.decState;
    normalizeDecoderProjection(*projectionFor(working), decoderStep);
    view.copyFrame(activeFrame, encoderStepData, encoderStepStride);
    JointDecision decision = runJoint();

    // A second token on the same frame may not have duration 0 as well. Raising it to 1 moves the
    // loop off the frame.
    if (decision.token != blank && decision.duration == 0 && t == lastEmissionFrame && symbolsAtFrame > 0) {
      decision.duration = 1;
    }
    // A blank has to advance by at least one frame or the loop would not end. At frame 10, a blank
    // with duration 0 leads to frame 11, while a token with duration 0 leaves next at 10, so the
    // frame can yield one more token.
    int64_t step = decision.token == blank ? std::max<int64_t>(decision.duration, 1) : decision.duration;
    int64_t next = t + step;
    activeFrame = std::min(lastFrame, next);

    // Skips over blanks. They do not change the decoder state, so the projection already in
    // decoderStep is reused and only the encoder frame is refilled. On leaving, t is the frame of
    // the latest decision.
    while (next < effective && decision.token == blank) {
      t = next;
      checkCancellation(token);
      view.copyFrame(activeFrame, encoderStepData, encoderStepStride);
      decision = runJoint();
      step = decision.token == blank ? std::max<int64_t>(decision.duration, 1) : decision.duration;
      next = t + step;
      activeFrame = std::min(lastFrame, next);
    }

    // A token is taken here only if its step ends inside the chunk: with 100 frames, a token at
    // frame 98 with duration 2 gives next = 100, and the loop ends without emitting it.
    if (next < effective && decision.token != blank) {
      emitted += 1;
      // Counted before the test, so with a limit of 5 the sixth token is not recorded and decoding
      // stops at the frame it would have led to.
      if (emitted > tdt.maxTokensPerChunk) {
        t = next;
        break;
      }
      emit(decision.token, t, decision.confidence, step);

      bool forceAdvance = false;
      // Bounds the tokens per frame. With maxSymbolsPerStep 2, a first token of duration 0 at
      // frame 10 sets the count to 1; a second there has its duration raised to 1, brings the
      // count to 2 and forces one more frame, so decoding goes on at 12. With a limit of 1, each
      // token forces the extra frame.
      if (t == lastEmissionFrame) {
        symbolsAtFrame += 1;
        forceAdvance = !(symbolsAtFrame < tdt.maxSymbolsPerStep);
      } else if (tdt.maxSymbolsPerStep > 1) {
        symbolsAtFrame = 1;
        lastEmissionFrame = t;
      } else {
        forceAdvance = true;
      }
      if (forceAdvance) {
        symbolsAtFrame = 0;
        lastEmissionFrame = -1;
        // The limit to lastFrame keeps the forced frame from stepping over the end of the audio.
        next = std::min(lastFrame, next + 1);
        activeFrame = next;
      }
    }
    t = next;
  }
  const int64_t finalPosition = t;

  // After the last chunk no further audio can bring out pending tokens, so the joint model is
  // asked a few more times around the end. The pass stops after maxSymbolsPerStep questions or
  // after consecutiveBlankLimit blanks in a row.
  if (isLastChunk && tdt.maxSymbolsPerStep >= 1) {
    int64_t tailTime = finalPosition;
    int64_t consecutiveBlanks = 0;
    const int64_t lastValid = encoderSequenceLength - 1;
    for (int64_t k = 0; k < tdt.maxSymbolsPerStep; ++k) {
      if (consecutiveBlanks >= tdt.consecutiveBlankLimit) break;
      checkCancellation(token);
      normalizeDecoderProjection(*projectionFor(*hyp.decState), decoderStep);
      // Three frames are tried in rotation. With 100 real frames out of 120 and a tail time of 100
      // they are 100, 99 and 98. The bound is the encoder's length, so the first may lie just past
      // the real audio.
      const int64_t candidates[3] = {std::min(lastValid, tailTime), std::min(lastValid, effective - 1),
                                     std::min(lastValid, std::max<int64_t>(0, effective - 2))};
      view.copyFrame(candidates[k % 3], encoderStepData, encoderStepStride);
      const JointDecision decision = runJoint();
      if (decision.token == blank) {
        consecutiveBlanks += 1;
      } else {
        // The timestamp is held to the last real frame, so a token found at tail time 100 of 100
        // frames is recorded at 99 before the global offset.
        emit(decision.token, std::min(effective - 1, tailTime), decision.confidence, decision.duration);
        consecutiveBlanks = 0;
      }
      // Moves at least one frame per question but not beyond effective.
      tailTime = std::min(effective, tailTime + std::max<int64_t>(decision.duration, 1));
    }
    state.predictorOutput = nullptr;
  }

  // Hand-over to the caller's state.
  state.hiddenState = hyp.decState->hiddenState;
  // A decoder run may have put new arrays into hyp.decState alone, so the pointers are copied back
  // and not assumed to be shared still.
  state.cellState = hyp.decState->cellState;
  state.predictorOutput = hyp.decState->predictorOutput;
  state.lastToken = hyp.lastToken;
  // After one of these three ids no projection is passed on, so the next chunk begins by running
  // the decoder on lastToken.
  if (hyp.lastToken && (*hyp.lastToken == 7883 || *hyp.lastToken == 7952 || *hyp.lastToken == 7948)) {
    state.predictorOutput = nullptr;
  }
  if (isLastChunk) {
    state.timeJump.reset();
  } else {
    // Tells the next chunk where to start: stopping at frame 103 of 100 gives 3, and with no
    // adjustment the next chunk begins at its frame 3. Stopping early at the token limit gives a
    // negative value, which the start calculation raises to 0.
    state.timeJump = finalPosition - effective;
  }
  return hyp;
}

}  // namespace sonmark
