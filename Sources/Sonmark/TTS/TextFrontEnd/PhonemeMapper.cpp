/*
 * Turns a token list into inventory symbols in one left-to-right walk. At each position it tries
 * the token itself, then the token joined with the next one, and last the fixed IPA table for the
 * token alone. Lookups compare NFC forms on both sides, and a table value counts only if the
 * inventory holds it, so nothing outside the allowed set can reach the result.
 */
#include "Sonmark/TTS/TextFrontEnd/PhonemeMapper.h"

#include <map>
#include <optional>

#include "Sonmark/Foundation/UnicodeText.h"

namespace sonmark {

namespace {

// IPA symbol (NFC) to the inventory's spelling.
const std::map<std::string, std::string>& ipaTable() {
  static const std::map<std::string, std::string> table = [] {
    const std::pair<const char*, const char*> entries[] = {
        {"t\u0361\u0283", "\u02A7"}, {"t\u0283", "\u02A7"}, {"d\u0361\u0292", "\u02A4"}, {"d\u0292", "\u02A4"},
        {"\u0283", "\u0283"},        {"\u0292", "\u0292"},  {"\u03B8", "\u03B8"},        {"\u00F0", "\u00F0"},
        {"\u0279", "r"},             {"\u027E", "t"},       {"\u026B", "l"},             {"\u014B", "\u014B"},
        {"\u00E6", "\u00E6"},        {"\u0251", "\u0251"},  {"\u0252", "\u0251"},        {"\u028C", "\u028C"},
        {"\u026A", "\u026A"},        {"i", "i"},            {"\u028A", "\u028A"},        {"u", "u"},
        {"\u0259", "\u0259"},        {"\u025A", "\u025A"},  {"\u025D", "\u025D"},        {"\u025B", "\u025B"},
        {"e", "e"},                  {"o", "o"},            {"\u0254", "\u0254"},        {"e\u026A", "e"},
        {"o\u028A", "o"},            {"a\u026A", "a"},      {"a\u028A", "a"},            {"\u0254\u026A", "\u0254"}};
    std::map<std::string, std::string> built;
    // Keys are normalised here because lookups search by NFC form.
    for (const auto& [ipa, value] : entries) built.emplace(unicode::nfc(ipa), value);
    return built;
  }();
  return table;
}

}  // namespace

std::vector<std::string> PhonemeMapper::mapIPA(const std::vector<std::string>& tokens,
                                               const std::set<std::string>& allowed) {
  // NFC form to the inventory's own string, which is what the result holds.
  std::map<std::string, std::string> inventory;
  // If two allowed spellings share an NFC form, emplace keeps the first in set order.
  for (const auto& symbol : allowed) inventory.emplace(unicode::nfc(symbol), symbol);
  const auto member = [&](const std::string& text) -> std::optional<std::string> {
    const auto found = inventory.find(unicode::nfc(text));
    if (found == inventory.end()) return std::nullopt;
    return found->second;
  };
  const auto tableValue = [&](const std::string& text) -> std::optional<std::string> {
    const auto found = ipaTable().find(unicode::nfc(text));
    if (found == ipaTable().end()) return std::nullopt;
    return member(found->second);
  };

  std::vector<std::string> mapped;
  std::size_t i = 0;
  while (i < tokens.size()) {
    // A token the inventory holds is taken alone, so a pair is tried only when its first token is
    // no member.
    if (auto symbol = member(tokens[i])) {
      mapped.push_back(*std::move(symbol));
      ++i;
      continue;
    }
    if (i + 1 < tokens.size()) {
      const std::string pair = tokens[i] + tokens[i + 1];
      auto symbol = member(pair);
      if (!symbol) symbol = tableValue(pair);
      if (symbol) {
        mapped.push_back(*std::move(symbol));
        i += 2;
        continue;
      }
    }
    // Without a match the token is dropped, yet the index still moves on, so the loop ends.
    if (auto symbol = tableValue(tokens[i])) mapped.push_back(*std::move(symbol));
    ++i;
  }
  return mapped;
}

}  // namespace sonmark
