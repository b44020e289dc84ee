/*
 * Pins the catalogue that maps each downloadable repository to its strings and to the set of files
 * it needs. The expected strings sit in one hand-written table, which the first test walks in step
 * with the list of all cases, so order counts as much as content. The later tests look up required
 * file names, first with no variant and then with variants that narrow, replace or leave alone the
 * default set. The tests share nothing but that constant table, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "Sonmark/ModelDownload/ModelNames.h"
#include "Sonmark/ModelDownload/Repo.h"

namespace sonmark {
namespace {

using NameSet = ModelNames::NameSet;

// The expected strings are literals and are not computed from Repo, so an error in its mapping
// cannot show up on both sides of a comparison.
struct RepoRow {
  Repo repo;
  // Identifies one case, so it must differ even where the remote is shared: three rows point at
  // the same eou remote and are told apart by the endings /160ms, /320ms and /1280ms.
  const char* rawValue;
  const char* remotePath;
  // Folder inside a shared remote, or nullopt where the row names none. It need not repeat the
  // ending of the raw value: the raw value ending in /1120ms goes with the folder
  // nemotron_coreml_1120ms.
  std::optional<std::string> subPath;
  // Can hold a slash, which gives a nested folder, and can be shorter than the repository's name:
  // kokoro-82m-coreml is stored under plain kokoro.
  const char* folderName;
};

// Rows must stand in the order of Repo::allCases(), because the first test compares the two by
// index. A new case needs its row at the matching position, not just at the end.
const std::vector<RepoRow>& repoTable() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for the callers.
  static const std::vector<RepoRow> rows = {
      {Repo::vad, "Kestrane/silero-vad-coreml", "Kestrane/silero-vad-coreml", std::nullopt,
       "silero-vad-coreml"},
      {Repo::parakeet, "Kestrane/parakeet-tdt-0.6b-v3-coreml",
       "Kestrane/parakeet-tdt-0.6b-v3-coreml", std::nullopt, "parakeet-tdt-0.6b-v3-coreml"},
      {Repo::parakeetV2, "Kestrane/parakeet-tdt-0.6b-v2-coreml",
       "Kestrane/parakeet-tdt-0.6b-v2-coreml", std::nullopt, "parakeet-tdt-0.6b-v2-coreml"},
      {Repo::parakeetCtc110m, "Kestrane/parakeet-ctc-110m-coreml",
       "Kestrane/parakeet-ctc-110m-coreml", std::nullopt, "parakeet-ctc-110m-coreml"},
      {Repo::parakeetCtc06b, "Kestrane/parakeet-ctc-0.6b-coreml",
       "Kestrane/parakeet-ctc-0.6b-coreml", std::nullopt, "parakeet-ctc-0.6b-coreml"},
      {Repo::parakeetEou160, "Kestrane/parakeet-realtime-eou-120m-coreml/160ms",
       "Kestrane/parakeet-realtime-eou-120m-coreml", "160ms", "parakeet-eou-streaming/160ms"},
      {Repo::parakeetEou320, "Kestrane/parakeet-realtime-eou-120m-coreml/320ms",
       "Kestrane/parakeet-realtime-eou-120m-coreml", "320ms", "parakeet-eou-streaming/320ms"},
      {Repo::parakeetEou1280, "Kestrane/parakeet-realtime-eou-120m-coreml/1280ms",
       "Kestrane/parakeet-realtime-eou-120m-coreml", "1280ms", "parakeet-eou-streaming/1280ms"},
      {Repo::nemotronStreaming1120, "Kestrane/nemotron-speech-streaming-en-0.6b-coreml/1120ms",
       "Kestrane/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_1120ms",
       "nemotron-streaming/1120ms"},
      {Repo::nemotronStreaming560, "Kestrane/nemotron-speech-streaming-en-0.6b-coreml/560ms",
       "Kestrane/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_560ms",
       "nemotron-streaming/560ms"},
      {Repo::diarizer, "Kestrane/speaker-diarization-coreml",
       "Kestrane/speaker-diarization-coreml", std::nullopt, "speaker-diarization-coreml"},
      {Repo::kokoro, "Kestrane/kokoro-82m-coreml", "Kestrane/kokoro-82m-coreml", std::nullopt,
       "kokoro"},
      {Repo::sortformer, "Kestrane/diar-streaming-sortformer-coreml",
       "Kestrane/diar-streaming-sortformer-coreml", std::nullopt, "sortformer"},
      {Repo::lseend, "Kestrane/ls-eend-coreml", "Kestrane/ls-eend-coreml", std::nullopt,
       "ls-eend"},
      {Repo::pocketTts, "Kestrane/pocket-tts-coreml", "Kestrane/pocket-tts-coreml", std::nullopt,
       "pocket-tts"},
      {Repo::qwen3Asr, "Kestrane/qwen3-asr-0.6b-coreml/f32", "Kestrane/qwen3-asr-0.6b-coreml",
       "f32", "qwen3-asr-0.6b-coreml/f32"},
      {Repo::qwen3AsrInt8, "Kestrane/qwen3-asr-0.6b-coreml/int8",
       "Kestrane/qwen3-asr-0.6b-coreml", "int8", "qwen3-asr-0.6b-coreml/int8"},
      {Repo::multilingualG2p, "Kestrane/charsiu-g2p-byt5-coreml",
       "Kestrane/charsiu-g2p-byt5-coreml", std::nullopt, "charsiu-g2p-byt5"},
      {Repo::parakeetTdtCtc110m, "Kestrane/parakeet-tdt-ctc-110m-coreml",
       "Kestrane/parakeet-tdt-ctc-110m-coreml", std::nullopt, "parakeet-tdt-ctc-110m"},
      {Repo::tarnParakeetMini, "brenmo-dev/tarn-parakeet-mini-coreml",
       "brenmo-dev/tarn-parakeet-mini-coreml", std::nullopt, "tarn-parakeet-mini-coreml"},
      {Repo::tarnParakeetPico, "brenmo-dev/tarn-parakeet-pico-coreml",
       "brenmo-dev/tarn-parakeet-pico-coreml", std::nullopt, "tarn-parakeet-pico-coreml"},
      {Repo::tarnParakeetPro, "brenmo-dev/tarn-parakeet-pro-coreml",
       "brenmo-dev/tarn-parakeet-pro-coreml", std::nullopt, "tarn-parakeet-pro-coreml"},
  };
  return rows;
}

TEST(RepoTest, EveryCaseHasItsFourStringsInDeclarationOrder) {
  const auto& rows = repoTable();
  // Both sizes are fatal checks because the loop uses one index for both lists; with a shorter
  // allCases() it would read past the end. The literal 22 also makes an added or dropped case fail
  // here until the table and the counts are updated.
  ASSERT_EQ(Repo::allCases().size(), 22u);
  ASSERT_EQ(rows.size(), 22u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const RepoRow& row = rows[i];
    // Adds the raw value to each failure message inside the loop, which would otherwise not say
    // which row failed.
    SCOPED_TRACE(row.rawValue);
    EXPECT_EQ(Repo::allCases()[i], row.repo);
    EXPECT_EQ(row.repo.rawValue(), row.rawValue);
    EXPECT_EQ(row.repo.remotePath(), row.remotePath);
    // Compares optionals: nullopt equals nullopt alone, so a case that returned an empty string in
    // place of no sub-path would fail.
    EXPECT_EQ(row.repo.subPath(), row.subPath);
    EXPECT_EQ(row.repo.folderName(), row.folderName);
    const std::string raw = row.rawValue;
    // The name is what follows the first slash, with later slashes kept:
    // Kestrane/parakeet-realtime-eou-120m-coreml/160ms gives
    // parakeet-realtime-eou-120m-coreml/160ms.
    EXPECT_EQ(row.repo.name(), raw.substr(raw.find('/') + 1));
    // Round trip from string to case. Since the lookup can come back empty, a miss fails this
    // comparison too.
    EXPECT_EQ(Repo::fromRawValue(raw), row.repo);
  }
  EXPECT_EQ(Repo::allCases().front(), Repo::vad);
}

TEST(RepoTest, FromRawValueIsExactAndCaseSensitive) {
  // This is the remote path of three cases but the raw value of none, so the lookup must not pick
  // one of them. With /320ms added it names exactly one.
  EXPECT_FALSE(Repo::fromRawValue("Kestrane/parakeet-realtime-eou-120m-coreml"));
  EXPECT_EQ(Repo::fromRawValue("Kestrane/parakeet-realtime-eou-120m-coreml/320ms"),
            Repo::parakeetEou320);
  // One lower-case letter in the owner part is enough to miss, and on the next line one trailing
  // blank is: input is neither folded nor trimmed.
  EXPECT_FALSE(Repo::fromRawValue("kestrane/silero-vad-coreml"));
  EXPECT_FALSE(Repo::fromRawValue("Kestrane/silero-vad-coreml "));
  EXPECT_FALSE(Repo::fromRawValue(""));
}

TEST(RepoTest, SharedRepositoriesKeepSeparateNamesAndFolders) {
  // Here the remote path, sub-path, folder and name all differ, so mixing up two accessors shows.
  // The 560ms part appears in three of them, each time in another form.
  const Repo nemotron = Repo::nemotronStreaming560;
  EXPECT_EQ(nemotron.remotePath(), "Kestrane/nemotron-speech-streaming-en-0.6b-coreml");
  EXPECT_EQ(nemotron.subPath(), "nemotron_coreml_560ms");
  EXPECT_EQ(nemotron.folderName(), "nemotron-streaming/560ms");
  EXPECT_EQ(nemotron.name(), "nemotron-speech-streaming-en-0.6b-coreml/560ms");
  EXPECT_EQ(Repo(Repo::qwen3AsrInt8).folderName(), "qwen3-asr-0.6b-coreml/int8");
  EXPECT_EQ(Repo(Repo::kokoro).folderName(), "kokoro");
  EXPECT_EQ(Repo(Repo::multilingualG2p).folderName(), "charsiu-g2p-byt5");
  EXPECT_EQ(Repo(Repo::vad).name(), "silero-vad-coreml");
}

TEST(RepoTest, EqualityAndHashFollowTheCase) {
  // If two cases compared equal the set would end up with fewer than 22 members, so its size shows
  // that all of them are distinct.
  std::unordered_set<Repo> set(Repo::allCases().begin(), Repo::allCases().end());
  EXPECT_EQ(set.size(), 22u);
  // The hash is that of the raw value as a std::string, so it must stay in step with equality if
  // either is changed.
  EXPECT_EQ(std::hash<Repo>{}(Repo::kokoro),
            std::hash<std::string>{}("Kestrane/kokoro-82m-coreml"));
  // These two share a remote path and differ in sub-path, so equality cannot rest on the remote
  // path alone.
  EXPECT_NE(Repo(Repo::qwen3Asr), Repo(Repo::qwen3AsrInt8));
}

TEST(ModelNamesTest, ConstantsOfTheFamilies) {
  EXPECT_EQ(ModelNames::ASR::jointFile, "JointDecision.mlmodelc");
  // The file name asked for by repository and the constant on the next line must agree.
  EXPECT_EQ(ModelNames::ASR::vocabulary(Repo::tarnParakeetPro), "parakeet_vocab.json");
  EXPECT_EQ(ModelNames::ASR::vocabularyFileArray, "parakeet_vocab.json");
  EXPECT_EQ(ModelNames::NemotronStreaming::encoderInt8File, "encoder/encoder_int8.mlmodelc");
  // The names differ by one letter but mean different files: embeddingFile is a compiled model,
  // embeddingsFile a .bin file.
  EXPECT_EQ(ModelNames::Qwen3ASR::embeddingFile, "qwen3_asr_embedding.mlmodelc");
  EXPECT_EQ(ModelNames::Qwen3ASR::embeddingsFile, "qwen3_asr_embeddings.bin");
  // Not the same set as getRequiredModelNames gives for the two Qwen3 repositories: this one has
  // the embedding model, that one has qwen3_asr_embeddings.bin in its place.
  EXPECT_EQ(ModelNames::Qwen3ASR::requiredModels(),
            (NameSet{"qwen3_asr_audio_encoder_v2.mlmodelc", "qwen3_asr_embedding.mlmodelc",
                     "qwen3_asr_decoder_stateful.mlmodelc"}));
  EXPECT_EQ(ModelNames::OfflineDiarizer::pldaRhoPath, "PldaRho.mlmodelc");
  EXPECT_EQ(ModelNames::PocketTTS::voiceCloningModels(), NameSet{"mimi_encoder.mlmodelc"});
  EXPECT_EQ(ModelNames::TTS::defaultBundle, "kokoro_21_15s.mlmodelc");
  EXPECT_EQ(ModelNames::TTS::bundle(ModelNames::TTS::Variant::fiveSecond),
            "kokoro_21_5s.mlmodelc");
  // Ties the default variant to the default bundle above: 15 seconds here, 15s in
  // kokoro_21_15s.mlmodelc. Changing one default means changing the other.
  EXPECT_EQ(ModelNames::TTS::Variant(ModelNames::TTS::defaultVariant).maxDurationSeconds(), 15);
  EXPECT_EQ(ModelNames::Sortformer::defaultBundle, "Sortformer_v2.1.mlmodelc");
  // A vector, so position counts: the compiled model comes first and its .json second.
  EXPECT_EQ(ModelNames::LSEEND::defaultBundle(),
            (std::vector<std::string>{"DIHARD III/ls_eend_dih3_step.mlmodelc",
                                      "DIHARD III/ls_eend_dih3_step.json"}));
}

TEST(ModelNamesTest, RequiredSetOfEveryRepository) {
  // Shared by five rows below: both parakeet versions and the three tarn repositories. The names
  // are case-sensitive; the eou rows use a lower-case decoder.mlmodelc.
  const NameSet asr{"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
                    "JointDecision.mlmodelc"};
  const NameSet g2p{"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json"};
  const NameSet multilingual{"MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"};
  // Starts with the two duration bundles, then takes in three G2P files and two multilingual ones:
  // 2 + 3 + 2 = 7, the size the variant test expects.
  NameSet kokoro{"kokoro_21_5s.mlmodelc", "kokoro_21_15s.mlmodelc"};
  kokoro.insert(g2p.begin(), g2p.end());
  kokoro.insert(multilingual.begin(), multilingual.end());
  const NameSet sortformer{"Sortformer_v2.mlmodelc",           "Sortformer_v2.1.mlmodelc",
                           "SortformerNvidiaLow_v2.mlmodelc",  "SortformerNvidiaLow_v2.1.mlmodelc",
                           "SortformerNvidiaHigh_v2.mlmodelc", "SortformerNvidiaHigh_v2.1.mlmodelc"};
  // Four variants with two files each, a model and its .json, make eight names. The folder part,
  // blanks included, belongs to the name.
  const NameSet lseend{"AMI/ls_eend_ami_step.mlmodelc",
                       "AMI/ls_eend_ami_step.json",
                       "CALLHOME/ls_eend_callhome_step.mlmodelc",
                       "CALLHOME/ls_eend_callhome_step.json",
                       "DIHARD II/ls_eend_dih2_step.mlmodelc",
                       "DIHARD II/ls_eend_dih2_step.json",
                       "DIHARD III/ls_eend_dih3_step.mlmodelc",
                       "DIHARD III/ls_eend_dih3_step.json"};
  // Unlike repoTable(), the order of these rows is free, because each is looked up by its own
  // case.
  const struct {
    Repo repo;
    NameSet expected;
  } rows[] = {
      {Repo::vad, {"silero-vad-unified-256ms-v6.0.0.mlmodelc"}},
      {Repo::parakeet, asr},
      {Repo::parakeetV2, asr},
      {Repo::tarnParakeetMini, asr},
      {Repo::tarnParakeetPico, asr},
      {Repo::tarnParakeetPro, asr},
      {Repo::parakeetTdtCtc110m,
       {"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
      {Repo::parakeetCtc110m, {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"}},
      {Repo::parakeetCtc06b, {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"}},
      {Repo::parakeetEou160,
       {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"}},
      {Repo::parakeetEou320,
       {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"}},
      {Repo::parakeetEou1280,
       {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"}},
      {Repo::nemotronStreaming1120,
       {"preprocessor.mlmodelc", "encoder/encoder_int8.mlmodelc", "decoder.mlmodelc",
        "joint.mlmodelc", "tokenizer.json", "metadata.json"}},
      {Repo::nemotronStreaming560,
       {"preprocessor.mlmodelc", "encoder/encoder_int8.mlmodelc", "decoder.mlmodelc",
        "joint.mlmodelc", "tokenizer.json", "metadata.json"}},
      {Repo::diarizer, {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}},
      {Repo::kokoro, kokoro},
      {Repo::sortformer, sortformer},
      {Repo::lseend, lseend},
      {Repo::pocketTts,
       {"cond_step.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder.mlmodelc",
        "mimi_decoder_v2.mlmodelc", "constants_bin"}},
      {Repo::qwen3Asr,
       {"qwen3_asr_audio_encoder_v2.mlmodelc", "qwen3_asr_decoder_stateful.mlmodelc",
        "qwen3_asr_embeddings.bin"}},
      {Repo::qwen3AsrInt8,
       {"qwen3_asr_audio_encoder_v2.mlmodelc", "qwen3_asr_decoder_stateful.mlmodelc",
        "qwen3_asr_embeddings.bin"}},
      {Repo::multilingualG2p, multilingual},
  };
  // Stops a dropped row from passing unnoticed, since the loop checks just the rows that are
  // there.
  ASSERT_EQ(std::size(rows), 22u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.repo.rawValue());
    EXPECT_EQ(ModelNames::getRequiredModelNames(row.repo, std::nullopt), row.expected);
  }
}

TEST(ModelNamesTest, VariantsOnlyMatterWhereTheTableSaysSo) {
  using ModelNames::getRequiredModelNames;
  // For this repository the variant replaces the whole set: none of the default names remain.
  EXPECT_EQ(getRequiredModelNames(Repo::diarizer, "offline"),
            (NameSet{"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc",
                     "PldaRho.mlmodelc"}));
  // An unknown variant falls back to the default set instead of failing, and matching is
  // case-sensitive, so a capital O is enough to get the default files.
  EXPECT_EQ(getRequiredModelNames(Repo::diarizer, "Offline"),
            (NameSet{"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}));
  EXPECT_EQ(getRequiredModelNames(Repo::kokoro, std::nullopt).size(), 7u);
  // The variant narrows the duration bundles alone. Of the seven names the 15s bundle drops out
  // and the five G2P files stay, which leaves 6.
  const NameSet fiveSecond = getRequiredModelNames(Repo::kokoro, "kokoro_21_5s.mlmodelc");
  EXPECT_EQ(fiveSecond.size(), 6u);
  EXPECT_TRUE(fiveSecond.count("kokoro_21_5s.mlmodelc"));
  EXPECT_FALSE(fiveSecond.count("kokoro_21_15s.mlmodelc"));
  // The variant is the stem without an extension and expands to two files. Kokoro and Sortformer
  // take the full bundle name instead.
  EXPECT_EQ(getRequiredModelNames(Repo::lseend, "AMI/ls_eend_ami_step"),
            (NameSet{"AMI/ls_eend_ami_step.mlmodelc", "AMI/ls_eend_ami_step.json"}));
  const NameSet allLseend = getRequiredModelNames(Repo::lseend, std::nullopt);
  EXPECT_EQ(allLseend.size(), 8u);
  EXPECT_TRUE(allLseend.count("DIHARD III/ls_eend_dih3_step.json"));
  EXPECT_EQ(getRequiredModelNames(Repo::sortformer, "Sortformer_v2.1.mlmodelc"),
            NameSet{"Sortformer_v2.1.mlmodelc"});
  // Repositories without variants ignore the string, so callers may pass one without first
  // checking the repository.
  EXPECT_EQ(getRequiredModelNames(Repo::parakeet, "anything"),
            getRequiredModelNames(Repo::parakeet, std::nullopt));
  EXPECT_EQ(getRequiredModelNames(Repo::pocketTts, "x"),
            getRequiredModelNames(Repo::pocketTts, std::nullopt));
}

TEST(ModelNamesTest, LseendVariants) {
  using Variant = ModelNames::LSEEND::Variant;
  ASSERT_EQ(Variant::allCases().size(), 4u);
  const Variant dihard2 = Variant::dihard2;
  EXPECT_EQ(dihard2.rawValue(), "DIHARD II");
  EXPECT_EQ(dihard2.id(), "DIHARD II");
  EXPECT_EQ(dihard2.description(), "DIHARD II");
  // Folder and file stem joined by a slash. The folder is the raw value, while the file part uses
  // the short form dih2.
  EXPECT_EQ(dihard2.stem(), "DIHARD II/ls_eend_dih2_step");
  // The stem with each extension added, in the same order as defaultBundle(): model first, then
  // .json.
  EXPECT_EQ(dihard2.fileNames(), (std::vector<std::string>{"DIHARD II/ls_eend_dih2_step.mlmodelc",
                                                           "DIHARD II/ls_eend_dih2_step.json"}));
  EXPECT_EQ(Variant::fromRawValue("CALLHOME"), Variant(Variant::callhome));
  // Near misses give no variant: the numeral must be written as in the raw value, and on the next
  // line lower case does not match either.
  EXPECT_FALSE(Variant::fromRawValue("DIHARD 3"));
  EXPECT_FALSE(Variant::fromRawValue("ami"));
}

}  // namespace
}  // namespace sonmark
