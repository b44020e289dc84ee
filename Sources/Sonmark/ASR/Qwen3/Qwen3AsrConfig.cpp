/*
 * Maps the languages to their codes, English names and task prompt ids. One table holds the data,
 * and a Language is little more than an index into it, so lookups by text walk the cases and read
 * their rows. The table, the case list and the prompts are function-local statics, built once on
 * first use and returned by reference afterwards.
 */
#include "Sonmark/ASR/Qwen3/Qwen3AsrConfig.h"

#include <map>
#include <utility>

#include "Sonmark/Foundation/UnicodeText.h"

namespace sonmark::Qwen3AsrConfig {

namespace {

struct LanguageEntry {
  std::string rawValue;
  std::string englishName;
  std::vector<int32_t> ownIds;
};

// Rows must stand in the order of the Language::Value enumerators, because the enumerator is the
// index: cantonese is 2 and reads the third row. A missing row would still compile and leave an
// empty entry at the end.
const std::array<LanguageEntry, Language::caseCount>& entries() {
  static const std::array<LanguageEntry, Language::caseCount> table = {{
      {"zh", "Chinese", {8449}},
      {"en", "English", {6364}},
      {"yue", "Cantonese", {56782, 26730}},
      {"ar", "Arabic", {17900}},
      {"de", "German", {6581}},
      {"fr", "French", {8620}},
      {"es", "Spanish", {14610}},
      {"pt", "Portuguese", {42322}},
      {"id", "Indonesian", {66986}},
      {"it", "Italian", {15333}},
      {"ko", "Korean", {15791}},
      {"ru", "Russian", {10479}},
      {"th", "Thai", {40764}},
      {"vi", "Vietnamese", {48416}},
      {"ja", "Japanese", {11411}},
      {"tr", "Turkish", {38703}},
      {"hi", "Hindi", {43083}},
      {"ms", "Malay", {80985}},
      {"nl", "Dutch", {19227}},
      {"sv", "Swedish", {54259}},
      {"da", "Danish", {39093}},
      {"fi", "Finnish", {56391}},
      {"pl", "Polish", {34827}},
      {"cs", "Czech", {51728}},
      {"fil", "Filipino", {66847}},
      {"fa", "Persian", {59181}},
      {"el", "Greek", {18173}},
      {"hu", "Hungarian", {57751}},
      {"mk", "Macedonian", {17067, 103881}},
      {"ro", "Romanian", {56949}},
  }};
  return table;
}

}  // namespace

std::optional<Language> Language::fromRawValue(std::string_view rawValue) {
  for (const Language language : allCases()) {
    if (language.rawValue() == rawValue) return language;
  }
  return std::nullopt;
}

std::optional<Language> Language::from(std::string_view text) {
  const std::string lowered = unicode::lowercased(text);
  // Codes are tried before names, both against the lowercased text: "EN" matches the code en,
  // "ENGLISH" the name.
  if (auto language = fromRawValue(lowered)) return language;
  for (const Language language : allCases()) {
    if (unicode::lowercased(language.englishName()) == lowered) return language;
  }
  return std::nullopt;
}

const std::array<Language, Language::caseCount>& Language::allCases() {
  // Casting the indices 0 to 29 to Value works only while the enumerators are numbered from zero
  // without gaps and caseCount equals their number.
  static const std::array<Language, caseCount> cases =
      []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<Language, caseCount>{static_cast<Value>(I)...};
      }(std::make_index_sequence<caseCount>{});
  return cases;
}

const std::string& Language::rawValue() const { return entries()[value_].rawValue; }

const std::string& Language::englishName() const { return entries()[value_].englishName; }

const std::vector<int32_t>& taskTokens(Language language) {
  // English has one id of its own, giving 5 + 1 + 2 = 8 ids; Cantonese has two, giving 9.
  static const std::map<Language::Value, std::vector<int32_t>> table = [] {
    std::map<Language::Value, std::vector<int32_t>> prompts;
    for (const Language candidate : Language::allCases()) {
      std::vector<int32_t> ids = {3246, 56541, 279, 7461, 311};
      const auto& own = entries()[candidate].ownIds;
      ids.insert(ids.end(), own.begin(), own.end());
      ids.insert(ids.end(), {1467, 13});
      prompts.emplace(candidate, std::move(ids));
    }
    return prompts;
  }();
  return table.at(language);
}

}  // namespace sonmark::Qwen3AsrConfig
