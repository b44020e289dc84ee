/*
 * Runs the English and multilingual grapheme-to-phoneme models against small fixture models
 * written into a test home folder. A typical test writes the files, makes a fresh model and calls
 * phonemize, which loads what it needs on first use, encodes the word as ids and decodes phonemes
 * until an end id or a step limit. Special decoders echo their input or play a fixed id sequence,
 * so that input coding and output filtering can be checked apart. The files must be written before
 * the first successful load, and the CI variable decides whether missing files throw or give no
 * result.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "Sonmark/TTS/TextFrontEnd/G2PModel.h"
#include "Sonmark/TTS/TextFrontEnd/MultilingualG2PModel.h"
#include "Support/Fixtures/TTS/G2PFixtures.h"
#include "Support/TestEnvironment.h"

namespace sonmark {

// Calls the constructor from a named struct in namespace sonmark, outside the unnamed namespace,
// where a friend declaration in the model's header can name it. Tests thus get separate instances,
// which matters because they rewrite the model files between calls.
struct G2PModelTestAccess {
  static std::unique_ptr<G2PModel> make() { return std::unique_ptr<G2PModel>(new G2PModel()); }
};
struct MultilingualG2PModelTestAccess {
  static std::unique_ptr<MultilingualG2PModel> make() {
    return std::unique_ptr<MultilingualG2PModel>(new MultilingualG2PModel());
  }
};

}  // namespace sonmark

namespace {

using namespace sonmark;
using namespace sonmark::testing;
using Phonemes = std::vector<std::string>;

// Shared by the English and the multilingual tests, since both models read from the same kokoro
// folder.
class G2PTest : public ::testing::Test {
 protected:
  std::filesystem::path kokoroFolder() const { return environment.home() / ".cache" / "sonmark" / "Models" / "kokoro"; }

  // Returns the exception's message so that tests can compare it whole. "no error" stands for a
  // call that did not throw, which makes a missing exception show up as a plain text mismatch.
  template <typename Call>
  std::string errorText(Call call) {
    try {
      call();
    } catch (const std::exception& error) {
      return error.what();
    }
    return "no error";
  }

  // Declared first, so it is set up before the CI override and the log capture and torn down after
  // them.
  ScopedTestEnvironment environment;
  // Removes CI from the environment. On a build server that sets it, missing files would otherwise
  // give an empty result where the tests expect an exception.
  ScopedEnv ci{"CI", std::nullopt};
  ScopedLogCapture log;
};

// English

TEST_F(G2PTest, SpellsTheWordThroughTheVocabulary) {
  g2p::writeEnglish(kokoroFolder());
  auto model = G2PModelTestAccess::make();
  // Nothing was loaded explicitly, so this call also has to load the vocabulary and models; the
  // two log checks below depend on it.
  EXPECT_EQ(model->phonemize("cat"), (Phonemes{"k", "\u00E6", "t"}));
  EXPECT_TRUE(log.sink().contains("Loaded G2P vocab (26 graphemes, 87 phonemes)"));
  EXPECT_TRUE(log.sink().contains("Loaded G2P CoreML models"));
  // Without the optional ids, the end id 2 stops decoding; "ch" is two characters and ignored.
  EXPECT_EQ(model->phonemize("ch"), (Phonemes{"k", "h"}));
  // An unknown letter goes in as 3 and stays out of the result.
  EXPECT_EQ(model->phonemize("c?t"), (Phonemes{"k", "t"}));
  // Ids 0 ("z"), 1 ("y"), 3 and 99 ("q", no phoneme) are dropped.
  EXPECT_EQ(model->phonemize("zyc\u00DFqt"), (Phonemes{"k", "t"}));
}

TEST_F(G2PTest, InputIdsAreStartCharactersEnd) {
  g2p::writeEnglish(kokoroFolder(), g2p::englishEchoDecoder());
  auto model = G2PModelTestAccess::make();
  // The echo decoder reads back every id that went in, as "#<id>".
  EXPECT_EQ(model->phonemize(""), (Phonemes{"#1", "#2"}));
  // "c" has id 6. "!" is not in the vocabulary and becomes the unknown id 3, between the start id
  // 1 and the end id 2.
  EXPECT_EQ(model->phonemize("c!"), (Phonemes{"#1", "#6", "#3", "#2"}));
  // "e" alone would be id 8, but letter and combining accent are looked up as one unit, which the
  // vocabulary lacks, so a single 3 goes in.
  EXPECT_EQ(model->phonemize("e\u0301"), (Phonemes{"#1", "#3", "#2"}));  // one character
}

TEST_F(G2PTest, DecodingStopsAtTheEndIdOrAfter64Steps) {
  // An end id in the first step means no result at all, not an empty list.
  g2p::writeEnglish(kokoroFolder(), g2p::englishSequenceDecoder({2}));
  EXPECT_EQ(G2PModelTestAccess::make()->phonemize("cat"), std::nullopt);

  // 0, 1, 3 and 99 are dropped without ending the decoding, 7 reads as "d" and 158 as "#58", then
  // 2 stops it.
  g2p::writeEnglish(kokoroFolder(), g2p::englishSequenceDecoder({0, 1, 3, 99, 7, 158, 2}));
  EXPECT_EQ(G2PModelTestAccess::make()->phonemize("cat"), (Phonemes{"d", "#58"}));

  // The end id never comes, so only the step limit stops decoding. The 64 phonemes gathered by
  // then are returned, not discarded.
  g2p::writeEnglish(kokoroFolder(), g2p::englishSequenceDecoder({4}));
  const auto never = G2PModelTestAccess::make()->phonemize("cat");
  ASSERT_TRUE(never);
  EXPECT_EQ(*never, Phonemes(64, "\u00E6"));
}

TEST_F(G2PTest, CustomStartEndAndUnknownIds) {
  auto vocabulary = nlohmann::json::parse(g2p::englishVocabulary());
  vocabulary["bos_token_id"] = 7;  // "d"
  // A floating-point number with a whole value is accepted as an id, unlike the 4.5 in the
  // malformed cases.
  vocabulary["eos_token_id"] = 2.0;
  vocabulary["unk_token_id"] = 8;  // "e"
  // Unknown keys must not make the vocabulary invalid.
  vocabulary["ignored"] = "x";
  g2p::writeEnglish(kokoroFolder(), g2p::englishEchoDecoder(), vocabulary.dump());
  EXPECT_EQ(G2PModelTestAccess::make()->phonemize("c!"), (Phonemes{"#7", "#6", "#8", "#2"}));
}

TEST_F(G2PTest, MalformedVocabulariesAndLogits) {
  const std::string invalid = "Failed to load G2P g2p_vocab.json: invalid JSON structure";
  auto tooLarge = nlohmann::json::parse(g2p::englishVocabulary());
  // 2^32, one more than 32 bits can hold; it must be refused and not wrap round to 0.
  tooLarge["grapheme_to_id"]["a"] = 4294967296LL;
  auto fraction = nlohmann::json::parse(g2p::englishVocabulary());
  fraction["grapheme_to_id"]["a"] = 4.5;
  auto largeEnd = nlohmann::json::parse(g2p::englishVocabulary());
  // Fits in 32 unsigned bits but lies above 2147483647, the signed limit.
  largeEnd["eos_token_id"] = 3000000000LL;
  auto phonemeNumber = nlohmann::json::parse(g2p::englishVocabulary());
  phonemeNumber["id_to_phoneme"]["4"] = 4;
  // The last two have the wrong overall shape: an array instead of an object, and an object
  // without id_to_phoneme.
  for (const auto& vocabulary : {tooLarge.dump(), fraction.dump(), largeEnd.dump(), phonemeNumber.dump(),
                                 std::string("[1, 2]"), std::string(R"({"grapheme_to_id": {}})")}) {
    g2p::writeEnglish(kokoroFolder(), g2p::englishSpellDecoder(), vocabulary);
    EXPECT_EQ(errorText([] { G2PModelTestAccess::make()->ensureModelsAvailable(); }), invalid) << vocabulary;
  }
  // Text that is not JSON at all surfaces as the parser's own exception, not as the structure
  // error above.
  g2p::writeEnglish(kokoroFolder(), g2p::englishSpellDecoder(), "{not json");
  EXPECT_THROW(G2PModelTestAccess::make()->ensureModelsAvailable(), nlohmann::json::parse_error);

  // Logits of the wrong rank pass loading and are found only when a word is decoded.
  g2p::writeEnglish(kokoroFolder(), g2p::englishRank2Decoder());
  EXPECT_EQ(errorText([] { G2PModelTestAccess::make()->phonemize("cat"); }), "G2P decoder prediction failed.");
}

TEST_F(G2PTest, MissingFilesThrowUnlessCI) {
  auto model = G2PModelTestAccess::make();
  const auto vocabulary = kokoroFolder() / "g2p_vocab.json";
  EXPECT_EQ(errorText([&] { model->phonemize("cat"); }),
            "Failed to load G2P g2p_vocab.json: g2p_vocab.json not found at " + vocabulary.string());
  {
    // An empty value still counts as CI, because what matters is that the variable is set. Only
    // phonemize turns the failure into an empty result; ensureModelsAvailable throws either way.
    ScopedEnv ciSet("CI", "");
    EXPECT_EQ(model->phonemize("cat"), std::nullopt);
    EXPECT_TRUE(log.sink().contains("G2P unavailable in CI, returning nil for word: cat"));
    EXPECT_THROW(model->ensureModelsAvailable(), G2PModel::G2PModelError);
  }
  // The override has ended with its block, and the error must be the same without it.
  EXPECT_THROW(model->ensureModelsAvailable(), G2PModel::G2PModelError);
}

TEST_F(G2PTest, InstallingMissingModelsLetsTheNextCallSucceed) {
  std::filesystem::create_directories(kokoroFolder());
  {
    // With the vocabulary in place the error moves on to the encoder, which shows the order of
    // loading.
    std::ofstream(kokoroFolder() / "g2p_vocab.json") << g2p::englishVocabulary();
  }
  auto model = G2PModelTestAccess::make();
  EXPECT_EQ(errorText([&] { model->phonemize("cat"); }),
            "Failed to load G2P CoreML model: G2PEncoder.mlmodelc not found at " +
                (kokoroFolder() / "G2PEncoder.mlmodelc").string());
  // The same model object is used again, so a failed load must not be remembered.
  g2p::writeEnglish(kokoroFolder());
  EXPECT_EQ(model->phonemize("cat"), (Phonemes{"k", "\u00E6", "t"}));
}

// Multilingual

TEST(MultilingualG2PLanguageTests, FromKokoroVoice) {
  // The first letter picks the language, but "a" alone is too short, "xx" names no language and
  // capitals do not match.
  const std::vector<std::pair<std::string, std::optional<MultilingualG2PLanguage>>> cases{
      {"af_heart", MultilingualG2PLanguage::americanEnglish}, {"bm_george", MultilingualG2PLanguage::britishEnglish},
      {"ef_dora", MultilingualG2PLanguage::spanish},           {"ff_siwis", MultilingualG2PLanguage::french},
      {"hm_omega", MultilingualG2PLanguage::hindi},            {"if_sara", MultilingualG2PLanguage::italian},
      {"jf_alpha", MultilingualG2PLanguage::japanese},         {"pm_alex", MultilingualG2PLanguage::brazilianPortuguese},
      {"zm_yunjian", MultilingualG2PLanguage::mandarinChinese}, {"a", std::nullopt},
      {"xx_voice", std::nullopt},                              {"AF_heart", std::nullopt},
      {"", std::nullopt}};
  for (const auto& [voice, expected] : cases) {
    const auto language = MultilingualG2PLanguage::fromKokoroVoice(voice);
    EXPECT_EQ(language.has_value(), expected.has_value()) << voice;
    // Both optionals are checked first, so that a mismatch reported above does not lead to reading
    // an empty one.
    if (language && expected) {
      EXPECT_EQ(language->rawValue(), expected->rawValue()) << voice;
    }
  }
  EXPECT_EQ(MultilingualG2PLanguage(MultilingualG2PLanguage::spanish).prefix(), "<spa>: ");
  EXPECT_EQ(MultilingualG2PLanguage::fromRawValue("por-bz")->charsiuCode(), "por-bz");
  EXPECT_FALSE(MultilingualG2PLanguage::fromRawValue("SPA"));
}

TEST_F(G2PTest, MultilingualEchoesTheWordBytes) {
  g2p::writeMultilingual(kokoroFolder());
  auto model = MultilingualG2PModelTestAccess::make();
  // Ids are byte values plus 3, so "h" (104) travels as 107 and is shifted back on output.
  EXPECT_EQ(model->phonemize("hola", MultilingualG2PLanguage::spanish), (Phonemes{"h", "o", "l", "a"}));
  EXPECT_TRUE(log.sink().contains("Loaded multilingual G2P CoreML models from " + kokoroFolder().string()));
  // "é" is two bytes, so two ids, read back as one character.
  EXPECT_EQ(model->phonemize("\u00E9t\u00E9", MultilingualG2PLanguage::french), (Phonemes{"\u00E9", "t", "\u00E9"}));
}

TEST_F(G2PTest, MultilingualPromptIds) {
  // The prompt echo reads back all 11 ids that went in, the first 63 ("<"); the space is dropped.
  g2p::writeMultilingual(kokoroFolder(), g2p::multilingualPromptEchoDecoder());
  // The prefix "<spa>: " gives 7 ids and "hola" 4, which makes the 11; no end id is added to the
  // input.
  EXPECT_EQ(MultilingualG2PModelTestAccess::make()->phonemize("hola", MultilingualG2PLanguage::spanish),
            (Phonemes{"<", "s", "p", "a", ">", ":", "h", "o", "l", "a"}));
}

TEST_F(G2PTest, MultilingualOutputs) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> sequence;
    std::optional<Phonemes> expected;
  };
  // 258 is the highest byte id, 255 + 3, so 259 and 300 are dropped. 107 - 3 = 104 is "h". A lone
  // 0xFF byte cannot be UTF-8 and gives no result. 35 is a space and 12 a tab: both vanish and
  // leave an empty list, which differs from no result. 13 is a line feed and stays. Without the
  // end id 1, decoding stops after 128 steps, twice the English limit.
  const std::vector<Case> cases{
      {"end at once", {1}, std::nullopt},
      {"ids 0, 2 and above 258 dropped", {0, 2, 300, 259, 107, 1}, Phonemes{"h"}},
      {"not UTF-8", {0xFF + 3, 1}, std::nullopt},
      {"spaces only", {35, 35, 12, 1}, Phonemes{}},
      {"line breaks stay", {35, 13, 100, 1}, Phonemes{"\n", "a"}},
      {"never ends", {100}, Phonemes(128, "a")},
  };
  for (const auto& c : cases) {
    // Each case overwrites the decoder, so it also needs a new model that has not loaded the
    // previous one.
    g2p::writeMultilingual(kokoroFolder(), g2p::multilingualSequenceDecoder(c.sequence));
    EXPECT_EQ(MultilingualG2PModelTestAccess::make()->phonemize("x", MultilingualG2PLanguage::italian), c.expected)
        << c.name;
  }
  g2p::writeMultilingual(kokoroFolder(), g2p::multilingualRank2Decoder());
  EXPECT_EQ(errorText([] { MultilingualG2PModelTestAccess::make()->phonemize("x", MultilingualG2PLanguage::italian); }),
            "Multilingual G2P decoder prediction failed.");
}

TEST_F(G2PTest, MultilingualMissingFilesThrowUnlessCI) {
  auto model = MultilingualG2PModelTestAccess::make();
  const std::string missing = "Failed to load multilingual G2P CoreML model: MultilingualG2PEncoder.mlmodelc not found at " +
                              (kokoroFolder() / "MultilingualG2PEncoder.mlmodelc").string();
  EXPECT_EQ(errorText([&] { model->phonemize("hola", MultilingualG2PLanguage::spanish); }), missing);
  // Stays set to the end of the test, so the last check shows that ensureModelsAvailable throws
  // even in CI.
  ScopedEnv ciSet("CI", "true");
  EXPECT_EQ(model->phonemize("hola", MultilingualG2PLanguage::spanish), std::nullopt);
  EXPECT_TRUE(log.sink().contains("Multilingual G2P unavailable in CI, returning nil for word: hola"));
  EXPECT_EQ(errorText([&] { model->ensureModelsAvailable(); }), missing);
}

}  // namespace
