#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Sonmark/TTS/TextFrontEnd/TtsPhoneticOverride.h"

namespace sonmark {

// Turns display text into speakable English: SSML, numbers, currencies, clock times, decimals,
// units, abbreviations, and the inline markup "[text](alias)" and "[word](/phonemes/)".
class TtsTextPreprocessor {
 public:
  static TtsPreprocessingResult preprocessDetailed(std::string_view text);

 private:
  struct PhoneticSpan;
  struct SpanScan;
  struct UnitTable;

  static std::string processAliasReplacement(std::string_view text);
  static std::pair<std::string, std::vector<TtsPhoneticOverride>> processPhoneticReplacement(std::string_view text);
  // `start` is the index of a "[" among the scanned characters of `text`.
  static std::optional<PhoneticSpan> parsePhoneticSpan(std::string_view text, const SpanScan& scan, std::size_t start);
  static std::pair<std::vector<std::string>, std::vector<std::string>> tokenizePhonemeString(std::string_view phonemes);
  static std::vector<TtsPhoneticOverride> mergePhoneticOverrides(std::vector<TtsPhoneticOverride> ssmlOverrides,
                                                                 std::vector<TtsPhoneticOverride> markdownOverrides);

  // Expansion steps, in the order the pipeline runs them.
  static std::string processCurrencies(std::string_view text);
  static std::string processTimes(std::string_view text);
  static std::string processDecimalNumbers(std::string_view text);
  static std::string processUnits(std::string_view text, const UnitTable& units);
  static std::string processCommonAbbreviations(std::string_view text);
  static std::string spellOutWholeNumbers(std::string_view text);
  static std::string pluralize(std::string_view word);

  static const UnitTable& weightUnits();
  static const UnitTable& volumeUnits();
  static const UnitTable& lengthUnits();
  static const UnitTable& temperatureUnits();
  static const UnitTable& timeUnits();
};

}  // namespace sonmark
