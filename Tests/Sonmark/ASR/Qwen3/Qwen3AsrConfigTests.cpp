/*
 * Pins the language table, the task prompt built for each language, the parsing of language text
 * and the end tokens. The table test walks the expected rows in step with allCases(), so both the
 * order and the content of the list are fixed. The parsing test sets the lenient from() against
 * the strict fromRawValue() on the same inputs.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Sonmark/ASR/Qwen3/Qwen3AsrConfig.h"

namespace sonmark {
namespace {

namespace config = Qwen3AsrConfig;
using Language = config::Language;

TEST(Qwen3AsrConfigTest, LanguagesInDeclarationOrderWithCodesNamesAndPrompts) {
  struct Row {
    Language language;
    std::string code;
    std::string name;
    // The token ids that belong to the language alone; they sit between the words shared by all
    // prompts.
    std::vector<int32_t> own;
  };
  const std::vector<Row> table = {
      {Language::chinese, "zh", "Chinese", {8449}},        {Language::english, "en", "English", {6364}},
      {Language::cantonese, "yue", "Cantonese", {56782, 26730}}, {Language::arabic, "ar", "Arabic", {17900}},
      {Language::german, "de", "German", {6581}},          {Language::french, "fr", "French", {8620}},
      {Language::spanish, "es", "Spanish", {14610}},       {Language::portuguese, "pt", "Portuguese", {42322}},
      {Language::indonesian, "id", "Indonesian", {66986}}, {Language::italian, "it", "Italian", {15333}},
      {Language::korean, "ko", "Korean", {15791}},         {Language::russian, "ru", "Russian", {10479}},
      {Language::thai, "th", "Thai", {40764}},             {Language::vietnamese, "vi", "Vietnamese", {48416}},
      {Language::japanese, "ja", "Japanese", {11411}},     {Language::turkish, "tr", "Turkish", {38703}},
      {Language::hindi, "hi", "Hindi", {43083}},           {Language::malay, "ms", "Malay", {80985}},
      {Language::dutch, "nl", "Dutch", {19227}},           {Language::swedish, "sv", "Swedish", {54259}},
      {Language::danish, "da", "Danish", {39093}},         {Language::finnish, "fi", "Finnish", {56391}},
      {Language::polish, "pl", "Polish", {34827}},         {Language::czech, "cs", "Czech", {51728}},
      {Language::filipino, "fil", "Filipino", {66847}},    {Language::persian, "fa", "Persian", {59181}},
      {Language::greek, "el", "Greek", {18173}},           {Language::hungarian, "hu", "Hungarian", {57751}},
      {Language::macedonian, "mk", "Macedonian", {17067, 103881}}, {Language::romanian, "ro", "Romanian", {56949}},
  };
  const auto& all = Language::allCases();
  // Must stop the test on a mismatch, because the loop below indexes the list by the table's
  // positions.
  ASSERT_EQ(all.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Row& row = table[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(all[i], row.language);
    EXPECT_EQ(all[i].rawValue(), row.code);
    EXPECT_EQ(all[i].englishName(), row.name);
    // A prompt is five shared ids, the language's own ids and two closing ids. Chinese has one id
    // of its own, giving 5 + 1 + 2 = 8; Cantonese and Macedonian have two, giving 9.
    std::vector<int32_t> prompt = {3246, 56541, 279, 7461, 311};
    prompt.insert(prompt.end(), row.own.begin(), row.own.end());
    prompt.insert(prompt.end(), {1467, 13});
    EXPECT_EQ(config::taskTokens(row.language), prompt);
    EXPECT_EQ(config::taskTokens(row.language).size(),
              row.language == Language::cantonese || row.language == Language::macedonian ? 9u : 8u);
  }
  EXPECT_EQ(all.front(), Language::chinese);
  EXPECT_EQ(all.back(), Language::romanian);
}

TEST(Qwen3AsrConfigTest, ParsingCodesAndNames) {
  struct Case {
    std::string text;
    // from() takes a code or an English name in any letter case, while fromRawValue() takes the
    // exact lower-case code. Neither trims spaces nor cuts a region suffix, so " en" and "zh-CN"
    // give nothing.
    std::optional<Language> fromAnyCase;
    std::optional<Language> fromRawValue;
  };
  const std::vector<Case> cases = {
      {"en", Language::english, Language::english},
      {"EN", Language::english, std::nullopt},
      {"English", Language::english, std::nullopt},
      {"ENGLISH", Language::english, std::nullopt},
      {"english", Language::english, std::nullopt},
      {"fil", Language::filipino, Language::filipino},
      {"yue", Language::cantonese, Language::cantonese},
      {"Cantonese", Language::cantonese, std::nullopt},
      {"zh-CN", std::nullopt, std::nullopt},
      {"tl", std::nullopt, std::nullopt},
      {" en", std::nullopt, std::nullopt},
      {"en ", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The quotes make leading and trailing spaces and the empty text visible in a failure message.
    SCOPED_TRACE("'" + c.text + "'");
    EXPECT_EQ(Language::from(c.text), c.fromAnyCase);
    EXPECT_EQ(Language::fromRawValue(c.text), c.fromRawValue);
  }
}

TEST(Qwen3AsrConfigTest, EndTokens) {
  EXPECT_TRUE(config::isEosToken(151645));
  EXPECT_TRUE(config::isEosToken(151643));
  // This id lies between the two end tokens, so a range check in isEosToken would fail here.
  EXPECT_FALSE(config::isEosToken(151644));
  EXPECT_FALSE(config::isEosToken(config::asrTextTokenId));
}

}  // namespace
}  // namespace sonmark
