/*
 * Reads custom vocabularies in two formats into a CustomVocabularyContext. load parses JSON into a
 * CustomVocabularyConfig, which still shows which values were absent, then cleans the terms and
 * fills in default thresholds. loadFromSimpleFormat goes line by line from text straight to terms.
 * Both pass term texts and aliases through sanitizeVocabularyTerm and drop a term that ends up
 * empty. The JSON helpers throw at the first value that does not fit, so a vocabulary is decoded
 * whole or not at all.
 */
#include "Sonmark/Vocabulary/CustomVocabulary.h"

#include <cmath>

#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/Foundation/UnicodeText.h"
#include "Sonmark/Platform/FileError.h"
#include "Sonmark/Platform/ModelFile.h"

namespace sonmark {

using nlohmann::json;

namespace {

// [[noreturn]] matters to the callers: they use a pointer right after the check that calls this
// for null, and integerValue ends in this call without a return.
[[noreturn]] void decodingFailure(const std::string& detail) {
  throw CustomVocabularyDecodingError("Invalid custom vocabulary JSON: " + detail);
}

// A member, or null when the key is missing or its value is null.
const json* member(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// An absent value is told apart from a wrong one: a missing key or null gives none, while "0.5" in
// quotes throws.
std::optional<float> floatMember(const json& object, const char* key) {
  const json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_number()) decodingFailure(std::string("\"") + key + "\" is not a number");
  return static_cast<float>(value->get<double>());
}

// Integral numbers only: 3 and 3.0, not 3.5.
std::int64_t integerValue(const json& value, const std::string& what) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(number);
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // The range test protects the cast below: converting a double outside the 64-bit range is
    // undefined, and 9.2e18 lies just under the limit of about 9.223e18. 3.0 passes, while 3.5
    // fails because trunc gives 3.
    if (std::isfinite(number) && std::trunc(number) == number && number >= -9.2e18 && number <= 9.2e18) {
      return static_cast<std::int64_t>(number);
    }
  }
  decodingFailure(what + " is not an integer");
}

// An empty array gives an empty list, which differs from the none of a missing key. One bad
// element rejects the whole vocabulary.
std::optional<std::vector<std::int64_t>> integerListMember(const json& object, const char* key) {
  const json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_array()) decodingFailure(std::string("\"") + key + "\" is not an array");
  std::vector<std::int64_t> out;
  for (const auto& item : *value) out.push_back(integerValue(item, std::string("an element of \"") + key + "\""));
  return out;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Digits are not in this set, so a term such as "B12" gets the warning for numbers and also the
// one for unusual characters.
bool isAllowedTermScalar(char32_t c) {
  return unicode::isLetter(c) || unicode::isMark(c) || unicode::isSpaceSeparator(c) || c == '\t' ||
         c == '-' || c == '\'';
}

std::string readText(const std::filesystem::path& file) {
  std::string content = readModelFile(file);
  // The text format has no parser to reject malformed UTF-8, so it is checked here; load leaves
  // that to the JSON parser.
  if (!unicode::isValidUtf8(content)) {
    throw FileError(261, file,
                    "The file \xE2\x80\x9C" + file.filename().string() +
                        "\xE2\x80\x9D couldn\xE2\x80\x99t be opened using text encoding Unicode (UTF-8).");
  }
  return content;
}

}  // namespace

// textLowercased is built from this->text because the parameter text has been moved from by then.
// Members are initialised in declaration order, so textLowercased must stay below text in the
// struct. Assigning text later does not update textLowercased.
CustomVocabularyTerm::CustomVocabularyTerm(std::string text, std::optional<float> weight,
                                           std::optional<std::vector<std::string>> aliases,
                                           std::optional<std::vector<std::int64_t>> tokenIds,
                                           std::optional<std::vector<std::int64_t>> ctcTokenIds)
    : text(std::move(text)),
      weight(weight),
      aliases(std::move(aliases)),
      tokenIds(std::move(tokenIds)),
      ctcTokenIds(std::move(ctcTokenIds)),
      textLowercased(unicode::lowercased(this->text)) {}

// JSON coding

CustomVocabularyTerm customVocabularyTermFromJson(const json& object) {
  if (!object.is_object()) decodingFailure("a term is not an object");
  const json* text = member(object, "text");
  if (text == nullptr) decodingFailure("a term has no \"text\"");
  if (!text->is_string()) decodingFailure("a term's \"text\" is not a string");
  const std::optional<float> weight = floatMember(object, "weight");
  std::optional<std::vector<std::string>> aliases;
  if (const json* list = member(object, "aliases")) {
    if (!list->is_array()) decodingFailure("\"aliases\" is not an array");
    // Made present before the loop, so that "aliases": [] is an empty list at this stage;
    // sanitizedAliases later turns it into none.
    aliases.emplace();
    for (const auto& alias : *list) {
      if (!alias.is_string()) decodingFailure("an alias is not a string");
      aliases->push_back(alias.get<std::string>());
    }
  }
  return CustomVocabularyTerm(text->get<std::string>(), weight, std::move(aliases),
                              integerListMember(object, "tokenIds"), integerListMember(object, "ctcTokenIds"));
}

json toJson(const CustomVocabularyTerm& term) {
  json object = {{"text", term.text}};
  if (term.weight) object["weight"] = *term.weight;
  if (term.aliases) object["aliases"] = *term.aliases;
  if (term.tokenIds) object["tokenIds"] = *term.tokenIds;
  if (term.ctcTokenIds) object["ctcTokenIds"] = *term.ctcTokenIds;
  return object;
}

CustomVocabularyConfig customVocabularyConfigFromJson(const json& object) {
  if (!object.is_object()) decodingFailure("the vocabulary is not an object");
  CustomVocabularyConfig config;
  config.alpha = floatMember(object, "alpha");
  const json* terms = member(object, "terms");
  if (terms == nullptr) decodingFailure("missing \"terms\"");
  if (!terms->is_array()) decodingFailure("\"terms\" is not an array");
  for (const auto& term : *terms) config.terms.push_back(customVocabularyTermFromJson(term));
  config.minCtcScore = floatMember(object, "minCtcScore");
  config.minSimilarity = floatMember(object, "minSimilarity");
  config.minCombinedConfidence = floatMember(object, "minCombinedConfidence");
  if (const json* length = member(object, "minTermLength")) {
    config.minTermLength = integerValue(*length, "\"minTermLength\"");
  }
  return config;
}

json toJson(const CustomVocabularyConfig& config) {
  json object = json::object();
  if (config.alpha) object["alpha"] = *config.alpha;
  // Written even when there are no terms, since customVocabularyConfigFromJson refuses an object
  // without "terms".
  object["terms"] = json::array();
  for (const auto& term : config.terms) object["terms"].push_back(toJson(term));
  if (config.minCtcScore) object["minCtcScore"] = *config.minCtcScore;
  if (config.minSimilarity) object["minSimilarity"] = *config.minSimilarity;
  if (config.minCombinedConfidence) object["minCombinedConfidence"] = *config.minCombinedConfidence;
  if (config.minTermLength) object["minTermLength"] = *config.minTermLength;
  return object;
}

// Cleaning

CustomVocabularyContext::Sanitized CustomVocabularyContext::sanitizeVocabularyTerm(std::string_view text) {
  Sanitized result{std::string(text), {}};
  // Only this block changes the text; the later checks just add warnings. "New\tYork" holds a
  // control character, so it is rebuilt without the tab as "NewYork", with nothing put in its
  // place.
  if (unicode::anyScalar(text, [](char32_t c) { return unicode::isControl(c) || unicode::isFormat(c); })) {
    result.warnings.emplace_back("contains control characters");
    // White space goes (tabs and line breaks with it) unless it is the plain space; controls
    // that are not white space stay.
    std::string rebuilt;
    for (const auto character : unicode::characters(text)) {
      // The first scalar decides, so a character made of several scalars is kept or dropped as a
      // whole.
      const char32_t first = unicode::decodeScalar(character, 0).scalar;
      if (character == " " || !unicode::isWhiteSpace(first)) rebuilt += character;
    }
    result.sanitized = std::move(rebuilt);
  }
  const std::string& cleaned = result.sanitized;
  // Canonical equivalence ignores whether the same text is stored composed or decomposed, so only
  // a real change by the folding counts.
  if (!unicode::canonicallyEquivalent(unicode::foldingDiacritics(cleaned), cleaned)) {
    result.warnings.emplace_back("contains diacritics - consider adding ASCII alias");
  }
  if (unicode::anyScalar(cleaned, unicode::isDecimalDigit)) result.warnings.emplace_back("contains numbers");
  if (unicode::anyScalar(cleaned, [](char32_t c) { return !isAllowedTermScalar(c); })) {
    result.warnings.emplace_back("contains unusual characters");
  }
  return result;
}

// Aliases get the same cleaning as terms, but their warnings are dropped. ["\t", "Kiev"] gives
// ["Kiev"], and ["\t"] gives none.
std::optional<std::vector<std::string>> CustomVocabularyContext::sanitizedAliases(
    const std::optional<std::vector<std::string>>& aliases) {
  if (!aliases) return std::nullopt;
  std::vector<std::string> kept;
  for (const auto& alias : *aliases) {
    std::string cleaned = sanitizeVocabularyTerm(alias).sanitized;
    if (!cleaned.empty()) kept.push_back(std::move(cleaned));
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

// Loading

CustomVocabularyContext CustomVocabularyContext::load(const std::filesystem::path& file) {
  const AppLogger logger("CustomVocabulary");
  const std::string content = readModelFile(file);
  const json document = json::parse(content, nullptr, false);
  if (document.is_discarded()) decodingFailure("the file is not valid JSON");
  const CustomVocabularyConfig config = customVocabularyConfigFromJson(document);

  CustomVocabularyContext context;
  for (const auto& term : config.terms) {
    const Sanitized cleaned = sanitizeVocabularyTerm(term.text);
    if (!cleaned.warnings.empty()) {
      logger.warning("Term '" + term.text + "': " + joined(cleaned.warnings, ", "));
    }
    if (cleaned.sanitized.empty()) {
      logger.warning("Term '" + term.text + "' is empty after sanitization, skipping");
      continue;
    }
    context.terms.emplace_back(cleaned.sanitized, term.weight, sanitizedAliases(term.aliases), term.tokenIds,
                               term.ctcTokenIds);
  }
  // value_or tests for presence, not for zero, so a 0 in the file is kept and does not bring back
  // the default.
  context.alpha = config.alpha.value_or(ContextBiasingConstants::defaultAlpha);
  context.minCtcScore = config.minCtcScore.value_or(ContextBiasingConstants::defaultMinVocabCtcScore);
  context.minSimilarity = config.minSimilarity.value_or(ContextBiasingConstants::defaultMinSimilarity);
  context.minCombinedConfidence =
      config.minCombinedConfidence.value_or(ContextBiasingConstants::defaultMinCombinedConfidence);
  context.minTermLength = config.minTermLength.value_or(3);
  return context;
}

CustomVocabularyContext CustomVocabularyContext::loadFromSimpleFormat(const std::filesystem::path& file) {
  const std::string content = readText(file);
  CustomVocabularyContext context;
  for (const auto rawLine : unicode::lines(content)) {
    // The views in this loop point into content, which has to outlive them; the text is copied
    // when it goes into a term or an alias.
    const std::string_view line = unicode::trimmingBlanksAndLineBreaks(rawLine);
    // Trimming first lets an indented '#' start a comment too. A '#' further along the line is
    // ordinary text.
    if (line.empty() || line.front() == '#') continue;
    std::string_view termText = line;
    std::optional<std::vector<std::string>> aliases;
    // The first colon ends the term and later ones belong to the aliases: "a: b:c" has the alias
    // "b:c".
    if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      termText = unicode::trimmingBlanks(line.substr(0, colon));
      std::vector<std::string> pieces;
      std::string_view rest = line.substr(colon + 1);
      // For "Kyiv: Kiev, , Kyjiv" the three passes see "Kiev", an empty piece that is dropped, and
      // "Kyjiv".
      while (true) {
        const std::size_t comma = rest.find(',');
        const std::string_view piece = unicode::trimmingBlanks(rest.substr(0, comma));
        if (!piece.empty()) pieces.emplace_back(piece);
        // Has to come before remove_prefix: npos + 1 wraps to 0, so nothing would be removed and
        // the loop would never end.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      if (!pieces.empty()) aliases = std::move(pieces);
    }
    std::string cleaned = sanitizeVocabularyTerm(termText).sanitized;
    // Also covers a line such as ": alias", which has no term before the colon.
    if (cleaned.empty()) continue;
    context.terms.emplace_back(std::move(cleaned), 10.0f, sanitizedAliases(aliases));
  }
  return context;
}

}  // namespace sonmark
