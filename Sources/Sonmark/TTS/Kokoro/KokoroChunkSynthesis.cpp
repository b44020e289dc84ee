/*
 * Turns prepared token chunks into audio and joins that audio into one WAV result. synthesizeChunk
 * runs once per chunk: it fills rented arrays, calls the model, trims the returned signal and
 * reports how long the prediction took. assembleOutput then takes the finished chunk results in
 * order, crossfades them, scales them to a common peak, optionally post-processes them and encodes
 * the WAV. A speed other than about 1 is applied last, through adjustSamples, to the separate
 * chunk signals. The input arrays come from one shared pool, so repeated predictions can reuse
 * them.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>

#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/Foundation/AudioWAV.h"
#include "Sonmark/Platform/Json.h"
#include "Sonmark/TTS/Kokoro/KokoroSynthesizer.h"
#include "Sonmark/TTS/TTSError.h"
#include "Sonmark/TTS/TtsConstants.h"
#include "Sonmark/TTS/TtsSourceNoise.h"

namespace sonmark {

namespace {

// Rented arrays go back to the pool in a fixed order once handed over; until then a failure
// simply releases them.
struct RentedInputs {
  MultiArrayPool& pool;
  std::shared_ptr<MLMultiArray> style, ids, mask, phases, noise;
  // Stays false while the arrays are still being rented and filled, because some pointers may be
  // null then; the destructor uses all but noise without a check.
  bool returnToPool = false;
  ~RentedInputs() {
    if (!returnToPool) return;
    // Noise is rented only for models that declare that input, so it alone can be null here. The
    // boolean passed for each array equals the one it was rented with.
    if (noise) pool.recycle(noise, false);
    pool.recycle(phases, true);
    pool.recycle(mask, false);
    pool.recycle(ids, false);
    pool.recycle(style, false);
  }
};

// A speed that is not a finite number leaves the audio as it is.
float effectiveSpeed(float voiceSpeed) { return std::isfinite(voiceSpeed) ? std::max(voiceSpeed, 0.1f) : 1.0f; }

}  // namespace

// One pool for the whole process, built on the first call; the language makes that first
// construction thread-safe.
MultiArrayPool& KokoroSynthesizer::multiArrayPool() {
  static MultiArrayPool pool;
  return pool;
}

// Returns a copy with the two audio sizes replaced. The variant footprints and lexicon figures
// carry over, so a speed change needs no second measurement of the folders.
KokoroSynthesizer::Diagnostics KokoroSynthesizer::Diagnostics::updating(std::int64_t sampleBytes,
                                                                        std::int64_t wavBytes) const {
  Diagnostics copy = *this;
  copy.audioSampleBytes = sampleBytes;
  copy.outputWavBytes = wavBytes;
  return copy;
}

// Returns the trimmed samples and the prediction time in seconds. Throws when there are no input
// IDs, or when the model's output has no non-empty "audio" array.
std::pair<std::vector<float>, double> KokoroSynthesizer::synthesizeChunk(const TextChunk& chunk,
                                                                         const std::vector<std::int32_t>& inputIds,
                                                                         KokoroVariant variant, std::int64_t targetTokens,
                                                                         const std::vector<float>& referenceVector) {
  if (inputIds.empty()) {
    std::string words;
    for (const auto& word : chunk.words) words += (words.empty() ? "" : " ") + word;
    throw TTSError::processingFailed("No input IDs generated for chunk: " + words);
  }
  const auto model = KokoroSynthesizer::model(variant);
  auto& pool = multiArrayPool();
  // Declared before the provider and the output, so it is destroyed after them: the provider's
  // references to the arrays are gone by the time the pool gets them back.
  RentedInputs inputs{pool, {}, {}, {}, {}, {}, false};

  const auto dimension = static_cast<std::int64_t>(referenceVector.size());
  inputs.style = pool.rent({1, dimension}, MLMultiArrayDataType::float32, false);
  std::copy(referenceVector.begin(), referenceVector.end(), inputs.style->float32Pointer());

  const auto count = static_cast<std::int64_t>(inputIds.size());
  // A negative target counts as zero, so the shapes and fills below never see a negative length.
  const std::int64_t target = std::max<std::int64_t>(targetTokens, 0);
  // These branches only log. The cut or padding itself happens where the arrays are filled.
  if (count > target) {
    KokoroSynthesizer::logger().warning("input_ids length (" + std::to_string(count) + ") exceeds targetTokens=" + std::to_string(target) +
                     " for chunk '" + chunk.text + "' \u2014 truncating");
  } else if (count < target) {
    KokoroSynthesizer::logger().debug("input_ids length (" + std::to_string(count) + ") below targetTokens=" + std::to_string(target) +
                   " for chunk '" + chunk.text + "' \u2014 padding with zeros");
  }

  inputs.ids = pool.rent({1, target}, MLMultiArrayDataType::int32, false);
  inputs.mask = pool.rent({1, target}, MLMultiArrayDataType::int32, false);
  inputs.phases = pool.rent({1, 9}, MLMultiArrayDataType::float32, true);
  // The model's own description decides whether noise is supplied, so models with and without that
  // input share this path. The array's length depends on the variant.
  const bool wantsNoise = model->description().input("source_noise") != nullptr;
  if (wantsNoise) {
    const std::int64_t frames = variant == KokoroVariant::fiveSecond ? 120000 : 360000;
    inputs.noise = pool.rent({1, frames, 9}, MLMultiArrayDataType::float16, false);
    fillSourceNoise(inputs.noise->float16Pointer(), inputs.noise->count());
  }

  // With 5 IDs and a target of 8, the IDs are followed by three zeros and the mask reads
  // 1,1,1,1,1,0,0,0. With 10 IDs and a target of 8, the first eight are kept and the mask is all
  // ones.
  const std::int64_t kept = std::min(target, count);
  std::int32_t* ids = inputs.ids->int32Pointer();
  std::int32_t* mask = inputs.mask->int32Pointer();
  // Both arrays are filled over their full length before the real values go in, so the result
  // doesn't depend on what a rented array held before.
  std::fill(ids, ids + target, 0);
  std::copy(inputIds.begin(), inputIds.begin() + kept, ids);
  std::fill(mask, mask + target, 0);
  std::fill(mask, mask + kept, 1);
  std::fill(inputs.phases->float32Pointer(), inputs.phases->float32Pointer() + 9, 0.0f);

  std::map<std::string, std::shared_ptr<MLMultiArray>> features{
      {"input_ids", inputs.ids}, {"attention_mask", inputs.mask}, {"ref_s", inputs.style}, {"random_phases", inputs.phases}};
  if (inputs.noise) features.emplace("source_noise", inputs.noise);
  const MLDictionaryFeatureProvider provider(std::move(features));
  // Set before the prediction, so the arrays go back to the pool even when the model throws or its
  // output is rejected below.
  inputs.returnToPool = true;

  // Only the prediction call is timed; filling the inputs and copying the audio are left out. The
  // steady clock keeps the figure unaffected by changes to the system time.
  const auto start = std::chrono::steady_clock::now();
  const auto output = model->prediction(provider);
  const double predictionTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const auto audio = output->multiArray("audio");
  if (!audio || audio->count() == 0) {
    std::string names;
    for (const auto& name : output->featureNames()) names += (names.empty() ? "\"" : ", \"") + name + "\"";
    throw TTSError::processingFailed("Failed to extract 'audio' output. Features: [" + names + "]");
  }

  // The array's own size is the upper limit. Predicted durations can only shorten it: a sum of 40
  // gives 40 * kokoroFrameSamples samples if the array holds that many. A sum that is not finite
  // or gives less than one sample is ignored, and the 9.0e18 cap keeps the conversion to a 64-bit
  // integer in range.
  auto length = static_cast<std::int64_t>(audio->count());
  if (const auto durations = output->multiArray("pred_dur")) {
    float total = 0;
    for (std::size_t i = 0; i < durations->count(); ++i) total += durations->floatAt(i);
    const double frames = std::round(static_cast<double>(total) * TtsConstants::kokoroFrameSamples);
    if (std::isfinite(frames) && frames >= 1) length = std::min(length, static_cast<std::int64_t>(std::min(frames, 9.0e18)));
  }
  const std::int64_t guard = TtsConstants::shortVariantGuardFrameCount * TtsConstants::kokoroFrameSamples;
  const auto guardLimit = static_cast<std::int64_t>(TtsConstants::shortVariantGuardThresholdSeconds * TtsConstants::audioSampleRate);
  // Only short results of the five-second variant lose the guard samples at their end. Requiring
  // more than guard samples leaves at least one after the subtraction.
  if (variant == KokoroVariant::fiveSecond && length > guard && length < guardLimit) length -= guard;

  std::vector<float> samples(static_cast<std::size_t>(length));
  // A plain block of floats is copied directly. Any other element type or layout is read one
  // element at a time, converted by floatAt.
  if (audio->dataType() == MLMultiArrayDataType::float32 && audio->isContiguous()) {
    const auto span = audio->float32Span();
    std::copy(span.begin(), span.begin() + length, samples.begin());
  } else {
    for (std::int64_t i = 0; i < length; ++i) samples[static_cast<std::size_t>(i)] = audio->floatAt(static_cast<std::size_t>(i));
  }
  if (!samples.empty()) {
    const auto [low, high] = std::minmax_element(samples.begin(), samples.end());
    // A constant signal, such as pure silence, is logged as a warning but still returned.
    if (*low != *high) {
      KokoroSynthesizer::logger().info("Audio range: [" + KokoroSynthesizer::formatted("%.4f", *low) + ", " + KokoroSynthesizer::formatted("%.4f", *high) + "]");
    } else {
      KokoroSynthesizer::logger().warning("Prediction produced constant signal (min=max=" + json::shortestFloatText(*low) + ").");
    }
  }
  return {std::move(samples), predictionTime};
}

// Changes the length by repeating or dropping whole samples, so the factor takes effect in
// whole-number steps. Factors within 0.01 of 1 return the input as it is.
std::vector<float> KokoroSynthesizer::adjustSamples(const std::vector<float>& samples, float factor) {
  const float f = effectiveSpeed(factor);
  if (std::fabs(f - 1.0f) < 0.01f) return samples;
  if (f < 1.0f) {
    // 0.5 gives 2 repeats and 0.3 gives round(3.33) = 3, while 0.8 gives round(1.25) = 1 and so
    // leaves the length alone. effectiveSpeed keeps the factor at 0.1 or more, which limits this
    // to 10.
    const auto repeats = std::max<std::size_t>(1, static_cast<std::size_t>(std::round(1.0 / f)));
    std::vector<float> slower;
    slower.reserve(samples.size() * repeats);
    for (const float sample : samples) slower.insert(slower.end(), repeats, sample);
    return slower;
  }
  // Capped at the sample count, so a huge factor keeps the first sample only.
  const double step = std::min(std::trunc(static_cast<double>(f)), static_cast<double>(std::max<std::size_t>(samples.size(), 1)));
  // The factor is cut to a whole step: 2.7 becomes 2, so five samples keep those at 0, 2 and 4.
  // Anything below 2 returns the input, and so does an empty input, whose step is capped at 1.
  if (step < 2) return samples;
  const auto stride = static_cast<std::size_t>(step);
  std::vector<float> faster;
  faster.reserve(samples.size() / stride + 1);
  for (std::size_t i = 0; i < samples.size(); i += stride) faster.push_back(samples[i]);
  return faster;
}

// Results are joined in the order given, while the per-chunk signals are filed by each result's
// index, which must be the position of its entry. Throws when the joined audio is empty.
KokoroSynthesizer::SynthesisResult KokoroSynthesizer::assembleOutput(const std::vector<ChunkSynthesisResult>& results,
                                                                     const std::vector<ChunkEntry>& entries,
                                                                     const LexiconFigures& lexicon, float voiceSpeed,
                                                                     bool deEss) {
  std::vector<std::vector<float>> chunkSamples(entries.size());
  std::vector<float> output;
  std::int64_t totalFrames = 0;
  double totalTime = 0;
  bool first = true;
  for (const auto& result : results) {
    const auto index = static_cast<std::size_t>(result.index);
    // An index outside the entries, including a negative one that wraps to a huge value, files no
    // per-chunk copy; the samples still go into the joined output.
    if (index < chunkSamples.size()) chunkSamples[index] = result.samples;
    const auto count = static_cast<std::int64_t>(result.samples.size());
    KokoroSynthesizer::logger().info("Chunk " + std::to_string(result.index + 1) + " model prediction latency: " +
                  KokoroSynthesizer::formatted("%.3f", result.predictionTime) + "s");
    // Integer division, so a partial frame at the end of a chunk is not counted.
    totalFrames += count / TtsConstants::kokoroFrameSamples;
    KokoroSynthesizer::logger().info("Chunk " + std::to_string(result.index + 1) + " duration: " +
                  KokoroSynthesizer::formatted("%.3f", static_cast<double>(count) / TtsConstants::audioSampleRate) + "s (" +
                  std::to_string(count / TtsConstants::kokoroFrameSamples) + " frames)");
    totalTime += result.predictionTime;
    if (first) {
      output.insert(output.end(), result.samples.begin(), result.samples.end());
      first = false;
      continue;
    }
    // The crossfade is up to 192 samples long and shrinks when either side is shorter, so neither
    // is read out of bounds. Two chunks of 1000 samples join to 1000 + 1000 - 192 = 1808.
    const std::size_t overlap = std::min<std::size_t>({192, output.size(), result.samples.size()});
    const std::size_t base = output.size() - overlap;
    for (std::size_t i = 0; i < overlap; ++i) {
      // The ramp runs from 0 at the first overlapping sample to 1 at the last, for instance i /
      // 191. An overlap of one would divide by zero, so there the new sample simply replaces the
      // old one.
      const float ramp = overlap == 1 ? 1.0f : static_cast<float>(i) / static_cast<float>(overlap - 1);
      output[base + i] = output[base + i] * (1.0f - ramp) + result.samples[i] * ramp;
    }
    output.insert(output.end(), result.samples.begin() + static_cast<std::ptrdiff_t>(overlap), result.samples.end());
  }
  if (output.empty()) throw TTSError::processingFailed("Synthesis produced no samples");

  float peak = 0;
  for (const float sample : output) peak = std::max(peak, std::fabs(sample));
  // Silence has a peak of 0 and is left alone, which avoids dividing by zero. The separate chunks
  // are divided by the joined output's peak rather than their own, so their loudness relative to
  // each other is kept.
  if (peak > 0) {
    for (float& sample : output) sample /= peak;
    for (auto& samples : chunkSamples) {
      for (float& sample : samples) sample /= peak;
    }
  }
  const auto rate = static_cast<float>(TtsConstants::audioSampleRate);
  if (deEss) {
    AudioPostProcessor::applyTtsPostProcessing(output, rate, -3.0f, false);
    for (auto& samples : chunkSamples) AudioPostProcessor::applyTtsPostProcessing(samples, rate, -3.0f, false);
  }
  auto wav = AudioWAV::data(output, TtsConstants::audioSampleRate);

  std::vector<ChunkInfo> chunks;
  chunks.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& info = entries[i].info;
    // The samples are moved out, so chunkSamples is spent after this loop. An entry for which no
    // result arrived gets an empty signal.
    chunks.push_back(ChunkInfo{info.index, info.text, info.wordCount, info.words, info.atoms, info.pauseAfterMs,
                               info.tokenCount, std::move(chunkSamples[i]), info.variant});
  }
  KokoroSynthesizer::logger().notice("Total model prediction time: " + KokoroSynthesizer::formatted("%.3f", totalTime) + "s for " + std::to_string(chunks.size()) +
                  " chunk(s), " + std::to_string(totalFrames) + " total " + (totalFrames == 1 ? "frame" : "frames"));

  Diagnostics diagnostics;
  // The set has each variant's folder measured once, however many chunks used it.
  std::set<KokoroVariant> used;
  for (const auto& entry : entries) used.insert(entry.info.variant);
  for (const KokoroVariant variant : used) {
    try {
      const auto folder = TtsModels::getCacheDirectory() / "Models" / "kokoro" / ModelNames::TTS::bundle(variant);
      diagnostics.variantFootprints[variant] = directorySize(folder);
    } catch (const std::exception&) {
      // No cache folder: the variant gets no figure.
    }
  }
  diagnostics.lexiconEntryCount = lexicon.entryCount;
  // Two bytes for each UTF-16 code unit; the audio figure below counts four bytes for each float
  // sample.
  diagnostics.lexiconEstimatedBytes = 2 * lexicon.utf16CodeUnitCount;
  diagnostics.audioSampleBytes = 4 * static_cast<std::int64_t>(output.size());
  diagnostics.outputWavBytes = static_cast<std::int64_t>(wav.size());

  const float speed = effectiveSpeed(voiceSpeed);
  // At normal speed the crossfaded output is the final audio, and the sizes recorded above already
  // describe it.
  if (std::fabs(speed - 1.0f) < 0.01f) return SynthesisResult{std::move(wav), std::move(chunks), diagnostics};

  std::vector<float> adjusted;
  // The adjusted WAV is built from the separate chunk signals laid end to end, so the samples in
  // the returned chunks, taken in order, are exactly what the WAV was encoded from.
  for (auto& chunk : chunks) {
    chunk.samples = adjustSamples(chunk.samples, speed);
    adjusted.insert(adjusted.end(), chunk.samples.begin(), chunk.samples.end());
  }
  auto adjustedWav = AudioWAV::data(adjusted, TtsConstants::audioSampleRate);
  // The sizes recorded earlier belong to the audio at normal speed, so they are replaced to match
  // the WAV that is returned.
  const auto updated = diagnostics.updating(4 * static_cast<std::int64_t>(adjusted.size()),
                                            static_cast<std::int64_t>(adjustedWav.size()));
  return SynthesisResult{std::move(adjustedWav), std::move(chunks), updated};
}

}  // namespace sonmark
