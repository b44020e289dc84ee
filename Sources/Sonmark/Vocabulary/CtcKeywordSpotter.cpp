/*
 * Runs audio through a mel model and an encoder to get per-frame CTC log-probabilities, then
 * searches them for the tokens of vocabulary terms. Audio that fits one model window goes straight
 * to computeWithStagedModels; longer audio is cut up by computeLogProbsChunked, which runs that
 * same method on each window and joins the rows. Within a window, the encoder output is normalised
 * by makeLogProbs first and then cut by trimLogProbs to the rows that cover real samples. The
 * resulting frame duration is what turns row indexes into seconds for the detections.
 */
#include "Sonmark/Vocabulary/CtcKeywordSpotter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "Sonmark/ASR/ASRTypes.h"
#include "Sonmark/Foundation/UnicodeText.h"
#include "Sonmark/Platform/Float16.h"
#include "Sonmark/Platform/ModelRuntime/MLModel.h"
#include "Sonmark/Platform/ModelRuntime/MLMultiArray.h"
#include "Sonmark/Vocabulary/CtcDPAlgorithm.h"

namespace sonmark {

namespace {

std::shared_ptr<MLMultiArray> int32Scalar(std::int64_t value) {
  auto array = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
  array->setInt32(0, static_cast<std::int32_t>(value));
  return array;
}

// The window's audio array as the mel model declares it: float16 or float32, [1, 240000] or
// [240000]; the samples, then zeros.
std::shared_ptr<MLMultiArray> prepareAudioArray(const MLModel& melSpectrogram, std::span<const float> samples,
                                                std::int64_t used) {
  const MLFeatureDescription* input = melSpectrogram.description().input("audio");
  const MLMultiArrayConstraint* constraint =
      input != nullptr && input->multiArrayConstraint ? &*input->multiArrayConstraint : nullptr;
  // Without a declared constraint, or with any type other than float16, the array is float32.
  const bool half = constraint != nullptr && constraint->dataType == MLMultiArrayDataType::float16;
  std::vector<std::int64_t> shape{CtcKeywordSpotter::maxModelSamples};
  if (constraint != nullptr && constraint->shape.size() == 2) shape.insert(shape.begin(), 1);
  auto array = MLMultiArray::make(shape, half ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32);
  // `used` must exceed neither the sample count nor the window, as both copies below trust it.
  // Elements past it are not written here and keep what make put there.
  const auto count = static_cast<std::size_t>(used);
  if (half) {
    std::uint16_t* bits = array->float16Pointer();
    for (std::size_t i = 0; i < count; ++i) bits[i] = floatToHalfBits(samples[i]);
  } else {
    std::memcpy(array->float32Pointer(), samples.data(), count * sizeof(float));
  }
  return array;
}

// The storage from the data pointer to the last element, as floats.
std::vector<float> copyFloatValues(const MLMultiArray& array) {
  // One more than the offset of the last element. Shape [1, 2, 3] with strides [8, 4, 1] gives 1 +
  // 0 + 4 + 2 = 7, although there are only 6 elements; the gap between rows is copied too, so the
  // array's own strides stay valid as indexes into the result.
  std::size_t span = 1;
  for (std::size_t i = 0; i < array.shape().size(); ++i) {
    span += static_cast<std::size_t>(std::max<std::int64_t>(array.shape()[i] - 1, 0) * array.strides()[i]);
  }
  std::vector<float> values(span);
  switch (array.dataType()) {
    case MLMultiArrayDataType::float16: {
      const std::uint16_t* bits = array.float16Pointer();
      for (std::size_t i = 0; i < span; ++i) values[i] = halfBitsToFloat(bits[i]);
      break;
    }
    case MLMultiArrayDataType::float32:
      std::memcpy(values.data(), array.float32Pointer(), span * sizeof(float));
      break;
    case MLMultiArrayDataType::float64: {
      const double* doubles = array.float64Pointer();
      for (std::size_t i = 0; i < span; ++i) values[i] = static_cast<float>(doubles[i]);
      break;
    }
    default:
      throw ASRError::processingFailed("Unsupported CTC output type: " +
                                       std::to_string(static_cast<std::int32_t>(array.dataType())));
  }
  return values;
}

}  // namespace

CtcKeywordSpotter::CtcKeywordSpotter(CtcModels models, std::int64_t blankId)
    : models_(std::move(models)), blankId_(blankId) {}

CtcKeywordSpotter::LogProbabilitiesResult CtcKeywordSpotter::computeLogProbabilities(
    std::span<const float> audioSamples) const {
  CtcLogProbResult result = compute(audioSamples);
  return {std::move(result.logProbs), result.frameDuration, result.totalFrames};
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::compute(std::span<const float> audioSamples) const {
  // No audio gives an empty matrix and zero counts without running a model.
  if (audioSamples.empty()) return {};
  if (static_cast<std::int64_t>(audioSamples.size()) <= maxModelSamples) return computeWithStagedModels(audioSamples);
  return computeLogProbsChunked(audioSamples);
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeWithStagedModels(std::span<const float> samples) const {
  // Both call sites pass at most one window. This count also serves as the model's audio_length
  // and as the basis for trimming and frame duration.
  const std::int64_t used = std::min<std::int64_t>(static_cast<std::int64_t>(samples.size()), maxModelSamples);
  const MLPredictionOptions options;  // no backings: the runtime allocates the outputs
  const MLDictionaryFeatureProvider melInput(std::map<std::string, std::shared_ptr<MLMultiArray>>{
      {"audio", prepareAudioArray(*models_.melSpectrogram, samples, used)}, {"audio_length", int32Scalar(used)}});
  const auto melOutput = models_.melSpectrogram->prediction(melInput, options);
  const auto mel = melOutput->multiArray("melspectrogram_features");
  if (!mel) throw ASRError::processingFailed("Missing melspectrogram_features from CTC MelSpectrogram model");

  std::optional<std::int64_t> melLength;
  if (const auto length = melOutput->multiArray("mel_length"); length && length->count() > 0) {
    melLength = static_cast<std::int64_t>(length->doubleAt(0));
  } else if (!mel->shape().empty()) {
    melLength = mel->shape().back();
  }
  // For a four-dimensional mel array, dimension 2 overrides whatever was found above: shape [1, 1,
  // 100, 80] gives 100 even if mel_length says otherwise.
  if (mel->shape().size() == 4) melLength = mel->shape()[2];
  if (!melLength && !mel->shape().empty()) melLength = mel->shape().back();
  // Stops before the encoder runs when the length is unknown or below 1.
  if (!melLength || *melLength < 1) throw ASRError::processingFailed("Invalid mel_length for CTC encoder input");

  MLDictionaryFeatureProvider encoderInput;
  encoderInput.set("melspectrogram_features", MLFeatureValue(mel));
  encoderInput.set("mel_length", MLFeatureValue(int32Scalar(*melLength)));
  // A constant 1.0, independent of the audio, that the encoder receives as its third input.
  auto one = MLMultiArray::make({1, 1, 1, 1}, MLMultiArrayDataType::float16);
  one->setFloat(0, 1.0f);
  encoderInput.set("input_1", MLFeatureValue(one));
  const auto encoderOutput = models_.encoder->prediction(encoderInput, options);
  // The raw output is preferred when both exist. Either one goes through the softmax in
  // makeLogProbs.
  auto head = encoderOutput->multiArray("ctc_head_raw_output");
  if (!head) head = encoderOutput->multiArray("ctc_head_output");
  if (!head) {
    throw ASRError::processingFailed(
        "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)");
  }
  // Trimming needs the full window's row count to work out samples per row, so it must follow the
  // conversion of the whole output.
  LogProbMatrix logProbs = trimLogProbs(makeLogProbs(*head, temperature_, blankBias_), used);
  const auto frames = static_cast<std::int64_t>(logProbs.rows());
  // Based on the rows left after trimming, so rounding shifts it slightly. If a full window has
  // 200 rows, each lasts 0.075 s; 24600 samples keep 21 rows, and 24600 / 21 / 16000 gives about
  // 0.0732 s.
  const double frameDuration =
      frames > 0 ? (static_cast<double>(used) / static_cast<double>(frames)) / static_cast<double>(sampleRate) : 0.0;
  return {std::move(logProbs), frameDuration, frames, used};
}

LogProbMatrix CtcKeywordSpotter::makeLogProbs(const MLMultiArray& output, float temperature, float blankBias) const {
  const auto& shape = output.shape();
  const auto& strides = output.strides();
  std::int64_t frames, tokens, frameStride, tokenStride;
  // Both layouts are reduced to a frame stride and a token stride, so one loop reads either. The
  // other dimensions are read at index 0 only.
  if (shape.size() == 3) {
    frames = shape[1], tokens = shape[2], frameStride = strides[1], tokenStride = strides[2];
  } else if (shape.size() == 4) {
    tokens = shape[1], frames = shape[3], frameStride = strides[3], tokenStride = strides[1];
  } else {
    throw ASRError::processingFailed("Unexpected CTC output rank: " + MLMultiArray::shapeDescription(shape));
  }
  if (tokens < 1 || frames < 1) return {};
  const std::vector<float> values = copyFloatValues(output);
  // Dividing by a temperature above 1 flattens the distribution and one below 1 sharpens it. The
  // temperature must be positive.
  const float scale = 1.0f / temperature;
  LogProbMatrix logProbs(static_cast<std::size_t>(frames), static_cast<std::size_t>(tokens));
  for (std::int64_t t = 0; t < frames; ++t) {
    const auto row = logProbs.row(static_cast<std::size_t>(t));
    float maximum = -std::numeric_limits<float>::infinity();
    for (std::int64_t v = 0; v < tokens; ++v) {
      row[static_cast<std::size_t>(v)] = values[static_cast<std::size_t>(t * frameStride + v * tokenStride)] * scale;
      maximum = std::max(maximum, row[static_cast<std::size_t>(v)]);
    }
    // Subtracting the maximum keeps each exponent at or below 0, so large finite values cannot
    // overflow, and the maximum itself contributes 1, so the sum is never 0. Scaled values 1000
    // and 999 give a sum of about 1.368, whose logarithm is 0.313, and the row becomes -0.313 and
    // -1.313.
    float sum = 0.0f;
    for (const float x : row) sum += std::exp(x - maximum);
    const float logSum = std::log(sum);
    for (float& x : row) x = x - maximum - logSum;
    // Applied after the softmax, so the other tokens keep their values and the row no longer sums
    // to probability one. A blank id outside the row is left alone.
    if (blankBias != 0.0f && blankId_ >= 0 && blankId_ < tokens) row[static_cast<std::size_t>(blankId_)] -= blankBias;
  }
  return logProbs;
}

LogProbMatrix CtcKeywordSpotter::trimLogProbs(LogProbMatrix logProbs, std::int64_t audioSampleCount) {
  const auto frames = static_cast<std::int64_t>(logProbs.rows());
  // A full window has no padding to remove.
  if (frames == 0 || audioSampleCount >= maxModelSamples) return logProbs;
  // The window's frames are taken to cover its samples evenly, padding included.
  const double samplesPerFrame = static_cast<double>(maxModelSamples) / static_cast<double>(frames);
  // Rounding up keeps a row that is only partly covered by audio: with 200 rows of 1200 samples,
  // 24600 samples cover 20.5 rows and 21 are kept. The lower bound of 1 means that even very short
  // audio yields a row.
  const auto valid = std::clamp<std::int64_t>(
      static_cast<std::int64_t>(std::ceil(static_cast<double>(audioSampleCount) / samplesPerFrame)), 1, frames);
  return logProbs.rowsSlice(0, static_cast<std::size_t>(valid));
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeLogProbsChunked(std::span<const float> samples) const {
  const auto n = static_cast<std::int64_t>(samples.size());
  // Windows start 208000 samples, or 13 s, apart.
  constexpr std::int64_t stride = maxModelSamples - chunkOverlapSamples;
  std::vector<CtcLogProbResult> windows;
  for (std::int64_t start = 0;; start += stride) {
    const std::int64_t end = std::min(n, start + maxModelSamples);
    windows.push_back(computeWithStagedModels(samples.subspan(static_cast<std::size_t>(start),
                                                              static_cast<std::size_t>(end - start))));
    // Stops once a window reaches the end of the audio. 300000 samples need two windows, 0 to
    // 240000 and 208000 to 300000. Going on means that more than a full window remained from this
    // start, so the next window is always longer than the overlap.
    if (start + maxModelSamples >= n || start + stride >= n) break;
  }
  // The overlap below is divided by this duration, so a first window without a positive one yields
  // an empty result.
  if (windows.empty() || !(windows.front().frameDuration > 0.0)) return {};
  const double frameDuration = windows.front().frameDuration;
  // The overlap in whole rows, rounded down: 2 s at 0.075 s per row is 26.7, so 26.
  const auto overlapFrames = static_cast<std::int64_t>(
      (static_cast<double>(chunkOverlapSamples) / static_cast<double>(sampleRate)) / frameDuration);
  LogProbMatrix joined;
  for (const auto& window : windows) {
    const auto rows = static_cast<std::int64_t>(window.logProbs.rows());
    if (rows == 0) continue;
    // For the first window nothing has been joined yet, so k is 0 and all its rows are appended.
    // Otherwise k is also held to the rows that both sides really have.
    const std::int64_t k = std::min({overlapFrames, static_cast<std::int64_t>(joined.rows()), rows});
    // Averaged rows are log-probabilities averaged, no longer normalised.
    for (std::int64_t i = 0; i < k; ++i) {
      // The last k joined rows line up with the window's first k. With 200 joined rows and k = 26,
      // joined row 174 meets window row 0.
      const auto target = joined.row(joined.rows() - static_cast<std::size_t>(k - i));
      const auto source = window.logProbs.row(static_cast<std::size_t>(i));
      for (std::size_t v = 0; v < target.size() && v < source.size(); ++v) target[v] = (target[v] + source[v]) * 0.5f;
    }
    // Only rows past the shared ones are added. In the 300000-sample example the second window has
    // 77 rows, so the total is 200 + 77 - 26 = 251.
    for (std::int64_t i = k; i < rows; ++i) joined.appendRow(window.logProbs.row(static_cast<std::size_t>(i)));
  }
  const auto total = static_cast<std::int64_t>(joined.rows());
  return {std::move(joined), frameDuration, total, n};
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsWithLogProbs(
    std::span<const float> audioSamples, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
  CtcLogProbResult computed = compute(audioSamples);
  if (computed.logProbs.empty()) return {};
  SpotKeywordsResult result{{}, std::move(computed.logProbs), computed.frameDuration, computed.totalFrames};
  // Points into the caller's vocabulary, which must stay unchanged during the call. The three
  // vectors grow together, so one index means the same term in each of them and in `found`.
  std::vector<const CustomVocabularyTerm*> spotted;
  std::vector<std::vector<std::int64_t>> keywords;
  std::vector<float> thresholds;
  for (const auto& term : customVocabulary.terms) {
    if (static_cast<std::int64_t>(unicode::characterCount(term.text)) < customVocabulary.minTermLength) continue;
    // The fallback to tokenIds applies only when ctcTokenIds is absent; if it is present but
    // empty, the term is skipped.
    const auto& tokens = term.ctcTokenIds ? term.ctcTokenIds : term.tokenIds;
    if (!tokens || tokens->empty()) continue;
    const auto tokenCount = static_cast<std::int64_t>(tokens->size());
    // Longer keywords may have a lower mean score; the default threshold is not relaxed.
    const float relaxation =
        static_cast<float>(std::max<std::int64_t>(0, tokenCount - ContextBiasingConstants::baselineTokenCountForThreshold)) *
        ContextBiasingConstants::thresholdRelaxationPerToken;
    spotted.push_back(&term);
    keywords.push_back(*tokens);
    // The relaxation lowers only a threshold given by the caller: for five tokens, a minScore of
    // -10 becomes -12.
    thresholds.push_back(minScore ? *minScore - relaxation : ContextBiasingConstants::defaultMinSpotterScore);
  }
  const auto found = CtcDPAlgorithm::ctcWordSpotMultipleBatch(result.logProbs, keywords, thresholds, true);
  for (std::size_t k = 0; k < spotted.size(); ++k) {
    for (const auto& spot : found[k]) {
      // Each detection holds its own copy of the term, so the result does not depend on the
      // vocabulary's lifetime. Times are frame indexes multiplied by the frame duration: frame 40
      // at 0.075 s is 3 s.
      result.detections.push_back({*spotted[k], spot.score, result.totalFrames, spot.startFrame, spot.endFrame,
                                   static_cast<double>(spot.startFrame) * result.frameDuration,
                                   static_cast<double>(spot.endFrame) * result.frameDuration});
    }
  }
  return result;
}

}  // namespace sonmark
