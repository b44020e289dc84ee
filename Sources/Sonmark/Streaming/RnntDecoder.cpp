/*
 * Runs greedy transducer decoding over encoder frames. For a frame, the decoder model is run on
 * the last token and recurrent state, and the joint model picks a token from that result and the
 * frame. A real token is recorded, updates the state and keeps the frame; a blank moves on to the
 * next frame, and eouId ends the call. The state and last token live in the object and carry over
 * between calls, so a stream can be decoded piece by piece until resetState() is called.
 */
#include "Sonmark/Streaming/RnntDecoder.h"

#include <algorithm>
#include <string>

#include "Sonmark/ASR/ASRTypes.h"

namespace sonmark {
namespace {

// Turns a missing model output into an error that names it, so callers can use the result without
// a null check.
std::shared_ptr<MLMultiArray> requireOutput(const MLFeatureProvider& output, const std::string& name,
                                            const char* model) {
  auto array = output.multiArray(name);
  if (array == nullptr) {
    throw ASRError::processingFailed(std::string("RNNT ") + model + " output is missing \"" + name + "\"");
  }
  return array;
}

// Copies column `t` of a [1, H, T] array into a [1, H, 1] float array, through the strides.
void copyColumn(const MLMultiArray& source, int64_t t, MLMultiArray& destination) {
  // The row count comes from the source, so the destination must have at least as many rows and
  // hold float32.
  const int64_t rows = source.shape()[1];
  const int64_t rowStride = source.strides()[1];
  const int64_t timeStride = source.strides()[2];
  float* out = destination.float32Pointer();
  const int64_t outStride = destination.strides()[1];
  if (source.dataType() == MLMultiArrayDataType::float32) {
    const float* in = source.float32Pointer() + t * timeStride;
    for (int64_t i = 0; i < rows; ++i) out[i * outStride] = in[i * rowStride];
    return;
  }
  const int64_t columns = source.shape()[2];
  for (int64_t i = 0; i < rows; ++i) {
    // floatAt gets a row-major position instead of strides: with 10 columns, row 2 of column 3 is
    // 23.
    out[i * outStride] = source.floatAt(static_cast<std::size_t>(i * columns + t));
  }
}

}  // namespace

RnntDecoder::RnntDecoder(std::shared_ptr<MLModel> decoderModel, std::shared_ptr<MLModel> jointModel)
    : decoderModel_(std::move(decoderModel)), jointModel_(std::move(jointModel)) {
  resetState();
}

// Puts new arrays in place of the old state and makes blank the previous token, as at the start of
// a stream.
void RnntDecoder::resetState() {
  hState_ = MLMultiArray::make({layers, 1, hiddenSize}, MLMultiArrayDataType::float32);
  cState_ = MLMultiArray::make({layers, 1, hiddenSize}, MLMultiArrayDataType::float32);
  lastToken_ = blankId;
}

RnntDecoder::DecodeResult RnntDecoder::decodeWithEOU(const MLMultiArray& encoderOutput, int64_t /*timeOffset*/,
                                                     int64_t skipFrames, std::optional<int64_t> validOutLen) {
  if (skipFrames < 0) throw ASRError::processingFailed("Invalid skipFrames: " + std::to_string(skipFrames));
  if (encoderOutput.shape().size() != 3) {
    throw ASRError::processingFailed("Invalid encoder output shape: " +
                                     MLMultiArray::shapeDescription(encoderOutput.shape()));
  }
  const int64_t frames = encoderOutput.shape()[2];
  const int64_t features = encoderOutput.shape()[1];
  // The end is exclusive and never beyond the array: with 10 frames, 2 skipped and 8 valid, frames
  // 2 to 7 are decoded.
  const int64_t end = validOutLen ? std::min(frames, *validOutLen) : frames;

  DecodeResult result;
  // Nothing to decode: the models are not run and the carried state stays as it is.
  if (skipFrames >= end) return result;

  // Inputs are made once per call and refilled for every run.
  auto frame = MLMultiArray::make({1, features, 1}, MLMultiArrayDataType::float32);
  auto targets = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
  auto targetLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
  targetLength->int32Pointer()[0] = 1;
  MLDictionaryFeatureProvider decoderInput(std::map<std::string, std::shared_ptr<MLMultiArray>>{
      {"targets", targets}, {"target_length", targetLength}, {"h_in", hState_}, {"c_in", cState_}});
  // The frame merely fills the "decoder_step" slot here; the decoder's output replaces it before
  // each joint run.
  MLDictionaryFeatureProvider jointInput(std::map<std::string, std::shared_ptr<MLMultiArray>>{
      {"encoder_step", frame}, {"decoder_step", frame}});
  std::shared_ptr<MLMultiArray> lastStep;

  for (int64_t t = skipFrames; t < end; ++t) {
    copyColumn(encoderOutput, t, *frame);
    // The cap bounds the work on one frame when the joint model keeps returning tokens other than
    // blank. On reaching it, decoding goes on with the next frame.
    for (int symbol = 0; symbol < maxSymbolsPerStep; ++symbol) {
      targets->int32Pointer()[0] = lastToken_;
      // Set again for each run, because an accepted token replaces the state arrays themselves.
      decoderInput.set("h_in", MLFeatureValue(hState_));
      decoderInput.set("c_in", MLFeatureValue(cState_));
      const auto prediction = decoderModel_->prediction(decoderInput);
      auto step = requireOutput(*prediction, "decoder", "decoder");
      const auto& shape = step->shape();
      if (shape.size() == 3 && shape[2] > 1) {
        // Only the prediction for the newest token matters.
        if (lastStep == nullptr || lastStep->shape()[1] != shape[1]) {
          lastStep = MLMultiArray::make({1, shape[1], 1}, MLMultiArrayDataType::float32);
        }
        copyColumn(*step, shape[2] - 1, *lastStep);
        step = lastStep;
      }
      jointInput.set("decoder_step", MLFeatureValue(step));
      const auto decision = jointModel_->prediction(jointInput);
      const auto tokenArray = requireOutput(*decision, "token_id", "joint");
      if (tokenArray->count() == 0) throw ASRError::processingFailed("RNNT joint output \"token_id\" is empty");
      const int32_t token = tokenArray->int32At(0);

      // The end token is not recorded, the remaining frames are not read, and the state and last
      // token stay as the last accepted token left them.
      if (token == eouId) {
        result.eouDetected = true;
        return result;
      }
      // A blank discards the decoder's new state, so the next frame starts from the same token and
      // state.
      if (token == blankId) break;
      // Both outputs are fetched before anything is changed, so a missing one throws with the last
      // token and state still matching.
      auto h = requireOutput(*prediction, "h_out", "decoder");
      auto c = requireOutput(*prediction, "c_out", "decoder");
      result.tokenIds.push_back(token);
      lastToken_ = token;
      hState_ = std::move(h);
      cState_ = std::move(c);
    }
  }
  return result;
}

std::vector<int64_t> RnntDecoder::decode(const MLMultiArray& encoderOutput, int64_t timeOffset, int64_t skipFrames,
                                         std::optional<int64_t> validOutLen) {
  // Stops at eouId in the same way but returns just the tokens; callers that need to know about
  // the end of an utterance use decodeWithEOU.
  return decodeWithEOU(encoderOutput, timeOffset, skipFrames, validOutLen).tokenIds;
}

}  // namespace sonmark
