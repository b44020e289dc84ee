/*
 * Maps a repository and an optional variant to the file names that must be in its cache folder.
 * Each model family has a namespace that builds its own set, either from fixed constants or by
 * walking its variants, and getRequiredModelNames picks among them. loadModelsOnce compares the
 * result with the disk to decide on a download, so a name added here makes caches without that
 * file count as incomplete.
 */
#include "Sonmark/ModelDownload/ModelNames.h"

namespace sonmark::ModelNames {
namespace {

// Copies each view into the set; a name given twice ends up there once.
NameSet names(std::initializer_list<std::string_view> list) {
  NameSet set;
  for (const auto name : list) set.emplace(name);
  return set;
}

}  // namespace

namespace ASR {
// The set is built on the first call, which C++ makes thread-safe for a local static, and the
// returned reference stays valid until static objects are destroyed at exit. The other functions
// returning `const NameSet&` work the same way.
const NameSet& requiredModels() {
  static const NameSet set = names({preprocessorFile, encoderFile, decoderFile, jointFile});
  return set;
}
// The same list as requiredModels without encoderFile. getRequiredModelNames uses it for
// parakeetTdtCtc110m, so a missing separate encoder does not trigger a download there.
const NameSet& requiredModelsFused() {
  static const NameSet set = names({preprocessorFile, decoderFile, jointFile});
  return set;
}
// The repository argument is ignored: the name is the same for all of them.
std::string vocabulary(Repo) { return std::string(vocabularyFile); }
}  // namespace ASR

namespace CTC {
const NameSet& requiredModels() {
  static const NameSet set = names({melSpectrogramPath, audioEncoderPath});
  return set;
}
}  // namespace CTC

namespace VAD {
const NameSet& requiredModels() {
  static const NameSet set = names({sileroVadFile});
  return set;
}
}  // namespace VAD

namespace ParakeetEOU {
const NameSet& requiredModels() {
  static const NameSet set = names({encoderFile, decoderFile, jointFile, vocab});
  return set;
}
}  // namespace ParakeetEOU

namespace NemotronStreaming {
const NameSet& requiredModels() {
  static const NameSet set =
      names({preprocessorFile, encoderInt8File, decoderFile, jointFile, tokenizer, metadata});
  return set;
}
}  // namespace NemotronStreaming

namespace Diarizer {
const NameSet& requiredModels() {
  static const NameSet set = names({segmentationFile, embeddingFile});
  return set;
}
}  // namespace Diarizer

namespace OfflineDiarizer {
const NameSet& requiredModels() {
  static const NameSet set = names({segmentationFile, fbankFile, embeddingFile, pldaRhoFile});
  return set;
}
}  // namespace OfflineDiarizer

namespace Qwen3ASR {
const NameSet& requiredModels() {
  static const NameSet set = names({audioEncoderFile, embeddingFile, decoderStatefulFile});
  return set;
}
// Differs from requiredModels in asking for embeddingsFile in place of embeddingFile.
// getRequiredModelNames uses this set for both Qwen3 repositories.
const NameSet& requiredModelsFull() {
  static const NameSet set = names({audioEncoderFile, decoderStatefulFile, embeddingsFile});
  return set;
}
}  // namespace Qwen3ASR

namespace PocketTTS {
const NameSet& requiredModels() {
  static const NameSet set =
      names({condStepFile, flowlmStepFile, flowDecoderFile, mimiDecoderFile, constantsBinDir});
  return set;
}
// Kept out of requiredModels, so a cache without this file still counts as complete in
// loadModelsOnce.
const NameSet& voiceCloningModels() {
  static const NameSet set = names({mimiEncoderFile});
  return set;
}
}  // namespace PocketTTS

namespace G2P {
const NameSet& requiredModels() {
  static const NameSet set = names({encoderFile, decoderFile, vocabularyFile});
  return set;
}
}  // namespace G2P

namespace MultilingualG2P {
const NameSet& requiredModels() {
  static const NameSet set = names({encoderFile, decoderFile});
  return set;
}
}  // namespace MultilingualG2P

namespace TTS {
const std::array<Variant, 2>& Variant::allCases() {
  static const std::array<Variant, 2> cases{fiveSecond, fifteenSecond};
  return cases;
}
std::string Variant::fileName() const {
  // Any value other than fiveSecond is taken as the 15 s model, here and in maxDurationSeconds; a
  // further variant needs both changed.
  return value_ == fiveSecond ? "kokoro_21_5s.mlmodelc" : "kokoro_21_15s.mlmodelc";
}
int Variant::maxDurationSeconds() const { return value_ == fiveSecond ? 5 : 15; }
std::string bundle(Variant variant) { return variant.fileName(); }
// Returns a fresh set by value, unlike the families with fixed lists, so iterators must not be
// taken from two separate calls.
NameSet requiredModels() {
  NameSet set;
  for (const Variant variant : Variant::allCases()) set.insert(variant.fileName());
  return set;
}
}  // namespace TTS

namespace Sortformer {
const std::array<Variant, 6>& Variant::allCases() {
  static const std::array<Variant, 6> cases{fastV2,       fastV2_1,      balancedV2,
                                            balancedV2_1, highContextV2, highContextV2_1};
  return cases;
}
std::string Variant::name() const {
  switch (value_) {
    case fastV2: return "Sortformer_v2";
    case fastV2_1: return "Sortformer_v2.1";
    case balancedV2: return "SortformerNvidiaLow_v2";
    case balancedV2_1: return "SortformerNvidiaLow_v2.1";
    case highContextV2: return "SortformerNvidiaHigh_v2";
    case highContextV2_1: return "SortformerNvidiaHigh_v2.1";
  }
  // Reached only for a value outside the six cases; fileName would then be just ".mlmodelc".
  return {};
}
std::string Variant::fileName() const { return name() + ".mlmodelc"; }
std::string bundle(Variant variant) { return variant.fileName(); }
// Asks for all six variants, which is what a caller gets when it names none.
NameSet requiredModels() {
  NameSet set;
  for (const Variant variant : Variant::allCases()) set.insert(variant.fileName());
  return set;
}
}  // namespace Sortformer

namespace LSEEND {
const std::array<Variant, 4>& Variant::allCases() {
  static const std::array<Variant, 4> cases{ami, callhome, dihard2, dihard3};
  return cases;
}
// The match is exact, including case and spaces: "DIHARD II" is found, while "dihard2" gives
// nullopt.
std::optional<Variant> Variant::fromRawValue(std::string_view rawValue) {
  for (const Variant variant : allCases()) {
    if (variant.rawValue() == rawValue) return variant;
  }
  return std::nullopt;
}
// Besides identifying the variant, this text is the folder part of its file paths in stem(), so
// changing it moves the expected files.
std::string Variant::rawValue() const {
  switch (value_) {
    case ami: return "AMI";
    case callhome: return "CALLHOME";
    case dihard2: return "DIHARD II";
    case dihard3: return "DIHARD III";
  }
  return {};
}
std::string Variant::name() const {
  switch (value_) {
    case ami: return "ls_eend_ami_step";
    case callhome: return "ls_eend_callhome_step";
    case dihard2: return "ls_eend_dih2_step";
    case dihard3: return "ls_eend_dih3_step";
  }
  return {};
}
// For dihard2 this gives "DIHARD II/ls_eend_dih2_step", to which modelFile and configFile add
// their extensions.
std::string Variant::stem() const { return rawValue() + "/" + name(); }
std::string Variant::modelFile() const { return stem() + ".mlmodelc"; }
std::string Variant::configFile() const { return stem() + ".json"; }
std::vector<std::string> Variant::fileNames() const { return {modelFile(), configFile()}; }
std::vector<std::string> bundle(Variant variant) { return variant.fileNames(); }
std::vector<std::string> defaultBundle() { return Variant(defaultVariant).fileNames(); }
// Two files for each of four variants make eight names, each with its folder in front.
NameSet requiredModels() {
  NameSet set;
  for (const Variant variant : Variant::allCases()) {
    for (auto& name : variant.fileNames()) set.insert(std::move(name));
  }
  return set;
}
}  // namespace LSEEND

NameSet getRequiredModelNames(Repo repo, const std::optional<std::string>& variant) {
  switch (Repo::Value(repo)) {
    case Repo::vad: return VAD::requiredModels();
    case Repo::parakeet:
    case Repo::parakeetV2:
    case Repo::tarnParakeetMini:
    case Repo::tarnParakeetPico:
    case Repo::tarnParakeetPro: return ASR::requiredModels();
    case Repo::parakeetTdtCtc110m: return ASR::requiredModelsFused();
    case Repo::parakeetCtc110m:
    case Repo::parakeetCtc06b: return CTC::requiredModels();
    case Repo::parakeetEou160:
    case Repo::parakeetEou320:
    case Repo::parakeetEou1280: return ParakeetEOU::requiredModels();
    case Repo::nemotronStreaming1120:
    case Repo::nemotronStreaming560: return NemotronStreaming::requiredModels();
    case Repo::diarizer:
      // An absent variant compares unequal to "offline", so it selects the Diarizer set, as does
      // any other text.
      return variant == "offline" ? OfflineDiarizer::requiredModels() : Diarizer::requiredModels();
    case Repo::kokoro: {
      // The variant is used as a complete file name, such as "kokoro_21_5s.mlmodelc", and narrows
      // only the synthesis model; both G2P sets are added either way.
      NameSet set = variant ? NameSet{*variant} : TTS::requiredModels();
      // Taking begin and end from two calls works because both return a reference to the same
      // static set. If requiredModels returned by value, the iterators would belong to different
      // temporaries.
      set.insert(G2P::requiredModels().begin(), G2P::requiredModels().end());
      set.insert(MultilingualG2P::requiredModels().begin(), MultilingualG2P::requiredModels().end());
      return set;
    }
    case Repo::sortformer: return variant ? NameSet{*variant} : Sortformer::requiredModels();
    case Repo::lseend:
      // Here the variant is a stem without extension: "AMI/ls_eend_ami_step" becomes that path
      // with ".mlmodelc" and with ".json". A full file name would end up with a doubled extension.
      return variant ? NameSet{*variant + ".mlmodelc", *variant + ".json"}
                     : LSEEND::requiredModels();
    case Repo::pocketTts: return PocketTTS::requiredModels();
    case Repo::qwen3Asr:
    case Repo::qwen3AsrInt8: return Qwen3ASR::requiredModelsFull();
    case Repo::multilingualG2p: return MultilingualG2P::requiredModels();
  }
  // For a value matching no case the set is empty, so loadModelsOnce finds nothing missing and
  // goes on without a download.
  return {};
}

}  // namespace sonmark::ModelNames
