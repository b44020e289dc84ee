#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Sonmark/ModelDownload/Repo.h"

namespace sonmark {

// Defined in "Sonmark/Diarizer/Sortformer/SortformerConfig.h", as are the variant members that
// take or return it.
struct SortformerConfig;

// File and bundle names of every model family, and the names that must be present in a
// repository's cache folder before the family can load. All names are relative to that folder.
namespace ModelNames {

using NameSet = std::set<std::string>;

namespace ASR {
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view encoder = "Encoder";
inline constexpr std::string_view decoder = "Decoder";
inline constexpr std::string_view joint = "JointDecision";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "Encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "Decoder.mlmodelc";
inline constexpr std::string_view jointFile = "JointDecision.mlmodelc";
inline constexpr std::string_view vocabularyFile = "parakeet_vocab.json";
inline constexpr std::string_view vocabularyFileArray = "parakeet_vocab.json";
const NameSet& requiredModels();
// For models whose encoder is fused into the preprocessor.
const NameSet& requiredModelsFused();
std::string vocabulary(Repo repo);
}  // namespace ASR

namespace CTC {
inline constexpr std::string_view melSpectrogram = "MelSpectrogram";
inline constexpr std::string_view audioEncoder = "AudioEncoder";
inline constexpr std::string_view melSpectrogramPath = "MelSpectrogram.mlmodelc";
inline constexpr std::string_view audioEncoderPath = "AudioEncoder.mlmodelc";
inline constexpr std::string_view vocabularyPath = "vocab.json";
const NameSet& requiredModels();
}  // namespace CTC

namespace VAD {
inline constexpr std::string_view sileroVad = "silero-vad-unified-256ms-v6.0.0";
inline constexpr std::string_view sileroVadFile = "silero-vad-unified-256ms-v6.0.0.mlmodelc";
const NameSet& requiredModels();
}  // namespace VAD

namespace ParakeetEOU {
inline constexpr std::string_view encoder = "streaming_encoder";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view joint = "joint_decision";
inline constexpr std::string_view vocab = "vocab.json";
inline constexpr std::string_view encoderFile = "streaming_encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view jointFile = "joint_decision.mlmodelc";
const NameSet& requiredModels();
}  // namespace ParakeetEOU

namespace NemotronStreaming {
inline constexpr std::string_view preprocessor = "preprocessor";
inline constexpr std::string_view encoder = "encoder";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view joint = "joint";
inline constexpr std::string_view preprocessorFile = "preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "encoder.mlmodelc";
inline constexpr std::string_view encoderInt8File = "encoder/encoder_int8.mlmodelc";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view jointFile = "joint.mlmodelc";
inline constexpr std::string_view tokenizer = "tokenizer.json";
inline constexpr std::string_view metadata = "metadata.json";
// Names the 8-bit encoder in its subfolder, not encoderFile.
const NameSet& requiredModels();
}  // namespace NemotronStreaming

namespace Diarizer {
inline constexpr std::string_view segmentation = "pyannote_segmentation";
inline constexpr std::string_view embedding = "wespeaker_v2";
inline constexpr std::string_view segmentationFile = "pyannote_segmentation.mlmodelc";
inline constexpr std::string_view embeddingFile = "wespeaker_v2.mlmodelc";
const NameSet& requiredModels();
}  // namespace Diarizer

namespace OfflineDiarizer {
inline constexpr std::string_view segmentation = "Segmentation";
inline constexpr std::string_view fbank = "FBank";
inline constexpr std::string_view embedding = "Embedding";
inline constexpr std::string_view pldaRho = "PldaRho";
inline constexpr std::string_view segmentationFile = "Segmentation.mlmodelc";
inline constexpr std::string_view fbankFile = "FBank.mlmodelc";
inline constexpr std::string_view embeddingFile = "Embedding.mlmodelc";
inline constexpr std::string_view pldaRhoFile = "PldaRho.mlmodelc";
inline constexpr std::string_view segmentationPath = segmentationFile;
inline constexpr std::string_view fbankPath = fbankFile;
inline constexpr std::string_view embeddingPath = embeddingFile;
inline constexpr std::string_view pldaRhoPath = pldaRhoFile;
const NameSet& requiredModels();
}  // namespace OfflineDiarizer

namespace Qwen3ASR {
inline constexpr std::string_view audioEncoderFile = "qwen3_asr_audio_encoder_v2.mlmodelc";
inline constexpr std::string_view embeddingFile = "qwen3_asr_embedding.mlmodelc";
// Plural: a raw embedding table, not a bundle.
inline constexpr std::string_view embeddingsFile = "qwen3_asr_embeddings.bin";
inline constexpr std::string_view decoderStatefulFile = "qwen3_asr_decoder_stateful.mlmodelc";
inline constexpr std::string_view decoderFullFile = "qwen3_asr_decoder_full.mlmodelc";
inline constexpr std::string_view decoderStackFile = "qwen3_asr_decoder_stack.mlmodelc";
inline constexpr std::string_view decoderPrefillFile = "qwen3_asr_decoder_prefill.mlmodelc";
inline constexpr std::string_view lmHeadFile = "qwen3_asr_lm_head.mlmodelc";
const NameSet& requiredModels();
const NameSet& requiredModelsFull();
}  // namespace Qwen3ASR

namespace PocketTTS {
inline constexpr std::string_view condStep = "cond_step";
inline constexpr std::string_view flowlmStep = "flowlm_step";
inline constexpr std::string_view flowDecoder = "flow_decoder";
inline constexpr std::string_view mimiDecoder = "mimi_decoder_v2";
inline constexpr std::string_view mimiEncoder = "mimi_encoder";
inline constexpr std::string_view condStepFile = "cond_step.mlmodelc";
inline constexpr std::string_view flowlmStepFile = "flowlm_step.mlmodelc";
inline constexpr std::string_view flowDecoderFile = "flow_decoder.mlmodelc";
inline constexpr std::string_view mimiDecoderFile = "mimi_decoder_v2.mlmodelc";
inline constexpr std::string_view mimiEncoderFile = "mimi_encoder.mlmodelc";
inline constexpr std::string_view constantsBinDir = "constants_bin";
const NameSet& requiredModels();
// Needed only for voice cloning, so not part of the required set.
const NameSet& voiceCloningModels();
}  // namespace PocketTTS

namespace G2P {
inline constexpr std::string_view encoder = "G2PEncoder";
inline constexpr std::string_view decoder = "G2PDecoder";
inline constexpr std::string_view vocabulary = "g2p_vocab";
inline constexpr std::string_view encoderFile = "G2PEncoder.mlmodelc";
inline constexpr std::string_view decoderFile = "G2PDecoder.mlmodelc";
inline constexpr std::string_view vocabularyFile = "g2p_vocab.json";
const NameSet& requiredModels();
}  // namespace G2P

namespace MultilingualG2P {
inline constexpr std::string_view encoder = "MultilingualG2PEncoder";
inline constexpr std::string_view decoder = "MultilingualG2PDecoder";
inline constexpr std::string_view encoderFile = "MultilingualG2PEncoder.mlmodelc";
inline constexpr std::string_view decoderFile = "MultilingualG2PDecoder.mlmodelc";
const NameSet& requiredModels();
}  // namespace MultilingualG2P

namespace TTS {
class Variant {
 public:
  enum Value { fiveSecond, fifteenSecond };
  constexpr Variant(Value value) : value_(value) {}  // NOLINT: cases convert implicitly
  constexpr operator Value() const { return value_; }
  static const std::array<Variant, 2>& allCases();
  std::string fileName() const;
  int maxDurationSeconds() const;

 private:
  Value value_;
};
inline constexpr Variant::Value defaultVariant = Variant::fifteenSecond;
inline constexpr std::string_view defaultBundle = "kokoro_21_15s.mlmodelc";
std::string bundle(Variant variant);
NameSet requiredModels();
}  // namespace TTS

namespace Sortformer {
class Variant {
 public:
  enum Value { fastV2, fastV2_1, balancedV2, balancedV2_1, highContextV2, highContextV2_1 };
  constexpr Variant(Value value) : value_(value) {}  // NOLINT: cases convert implicitly
  constexpr operator Value() const { return value_; }
  static const std::array<Variant, 6>& allCases();
  std::string name() const;
  std::string fileName() const;
  // A copy of the preset configuration of the same name.
  SortformerConfig defaultConfiguration() const;
  // Whether `config` can drive this variant's compiled model: same mel front end, speakers,
  // window size, subsampling, pre-encoder width, FIFO and speaker-cache lengths.
  bool isCompatible(const SortformerConfig& config) const;

 private:
  Value value_;
};
inline constexpr Variant::Value defaultVariant = Variant::fastV2_1;
inline constexpr std::string_view defaultBundle = "Sortformer_v2.1.mlmodelc";
std::string bundle(Variant variant);
// Nothing when the configuration names no variant.
std::optional<std::string> bundle(const SortformerConfig& config);
NameSet requiredModels();
}  // namespace Sortformer

namespace LSEEND {
class Variant {
 public:
  enum Value { ami, callhome, dihard2, dihard3 };
  constexpr Variant(Value value) : value_(value) {}  // NOLINT: cases convert implicitly
  constexpr operator Value() const { return value_; }
  static const std::array<Variant, 4>& allCases();
  static std::optional<Variant> fromRawValue(std::string_view rawValue);
  std::string rawValue() const;
  std::string id() const { return rawValue(); }
  std::string description() const { return rawValue(); }
  std::string name() const;
  // The raw value (a folder, with a space for the DIHARD variants), a slash and the name.
  std::string stem() const;
  std::string modelFile() const;
  std::string configFile() const;
  std::vector<std::string> fileNames() const;

 private:
  Value value_;
};
inline constexpr Variant::Value defaultVariant = Variant::dihard3;
std::vector<std::string> bundle(Variant variant);
std::vector<std::string> defaultBundle();
NameSet requiredModels();
}  // namespace LSEEND

// The names that must exist in the repository's cache folder. `variant` matters only for the
// diarizer ("offline"), Kokoro, Sortformer and LS-EEND repositories.
NameSet getRequiredModelNames(Repo repo, const std::optional<std::string>& variant);

}  // namespace ModelNames
}  // namespace sonmark
