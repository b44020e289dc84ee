/*
 * Loads an id-to-text vocabulary from a JSON object or a SentencePiece model and turns token ids
 * back into text. Both loaders read the whole file first, fill a local table and hand it to a new
 * Tokenizer only at the end, so a failed load leaves no half-built object behind. Decoding joins
 * the raw pieces of the ids and converts the joined string once, through free functions that need
 * no vocabulary.
 */
#include "Sonmark/ASR/Tokenizer.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string_view>

#include "Sonmark/ASR/ASRTypes.h"
#include "Sonmark/Foundation/SubwordTokenizer.h"
#include "Sonmark/Foundation/UnicodeText.h"
#include "Sonmark/Platform/ModelFile.h"

namespace sonmark {
namespace {

namespace fs = std::filesystem;

// Three bytes in UTF-8; the text is scanned bytewise for exactly this sequence.
constexpr std::string_view kWordBoundary = "\xE2\x96\x81";  // U+2581

[[noreturn]] void fail(const fs::path& file, const std::string& problem) {
  throw ASRError::processingFailed("Invalid tokenizer file " + file.string() + ": " + problem);
}

std::string readFile(const fs::path& file) {
  try {
    return readModelFile(file);
  } catch (const ModelFileError& error) {
    throw ASRError::processingFailed(std::string("Cannot read tokenizer file: ") + error.what());
  }
}

// An optional sign, then decimal digits only, within 64 bits.
std::optional<int64_t> parseId(std::string_view key) {
  bool negative = false;
  if (!key.empty() && (key.front() == '+' || key.front() == '-')) {
    negative = key.front() == '-';
    key.remove_prefix(1);
  }
  // A lone sign ends up here too, so "-" is no id.
  if (key.empty()) return std::nullopt;
  // Accumulated as a negative number, whose range includes the most negative value.
  int64_t value = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tests for overflow before multiplying. With value -922337203685477580, digit 8 gives a bound
    // of -922337203685477580 and passes, reaching the minimum exactly; digit 9 gives
    // -922337203685477579 and is refused.
    if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so 9223372036854775808 is refused without a minus
    // sign and accepted with one.
    if (value == std::numeric_limits<int64_t>::min()) return std::nullopt;
    value = -value;
  }
  return value;
}

}  // namespace

std::shared_ptr<Tokenizer> Tokenizer::fromVocabPath(const fs::path& file) {
  const std::string text = readFile(file);
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    fail(file, error.what());
  }
  if (!json.is_object()) fail(file, "the top level is not an object");
  std::unordered_map<int64_t, std::string> table;
  table.reserve(json.size());
  for (const auto& [key, value] : json.items()) {
    // Checked before the key is parsed, so a non-string value fails the load even under a key that
    // would be skipped.
    if (!value.is_string()) fail(file, "the value of \"" + key + "\" is not a string");
    // Different spellings such as "7" and "007" share id 7; the one visited later replaces the
    // earlier.
    if (const auto id = parseId(key)) table[*id] = value.get<std::string>();
  }
  return std::shared_ptr<Tokenizer>(new Tokenizer(std::move(table)));
}

std::shared_ptr<Tokenizer> Tokenizer::fromSentencePiecePath(const fs::path& file) {
  const std::string bytes = readFile(file);
  std::vector<SentencePieceProto::Piece> pieces;
  try {
    pieces = SentencePieceProto::parse(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  } catch (const SentencePieceProto::Error& error) {
    fail(file, error.what());
  }
  std::unordered_map<int64_t, std::string> table;
  table.reserve(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) table[static_cast<int64_t>(i)] = std::move(pieces[i].piece);
  return std::shared_ptr<Tokenizer>(new Tokenizer(std::move(table)));
}

std::shared_ptr<Tokenizer> Tokenizer::fromModelDirectory(const fs::path& folder) {
  const fs::path json = folder / "tokenizer.json";
  std::error_code error;
  // With the error_code overload a failed lookup does not throw; it counts as absent and leads to
  // the SentencePiece file.
  if (fs::exists(json, error)) return fromVocabPath(json);
  return fromSentencePiecePath(folder / "tokenizer.model");
}

std::string Tokenizer::decode(const std::vector<int64_t>& ids, bool skipSpecialTokens) const {
  std::string joined;
  for (const int64_t id : ids) {
    const auto found = idToToken_.find(id);
    if (found == idToToken_.end()) continue;
    const std::string& piece = found->second;
    // Tests the raw piece, so one that starts with a boundary mark before the "<" is kept, and so
    // is a single "<".
    if (skipSpecialTokens && !piece.empty() && piece.front() == '<' && piece.back() == '>') continue;
    joined += piece;
  }
  // Trimming after the join keeps the inner spaces: "▁he", "llo", "▁you" become "hello you".
  return textOfPieces(joined);
}

std::string replacingWordBoundaryMarks(std::string_view pieces) {
  std::string text;
  text.reserve(pieces.size());
  for (std::size_t at = 0; at < pieces.size();) {
    // Near the end compare sees fewer than three bytes and reports a difference, so a cut-off mark
    // is copied as it stands.
    if (pieces.compare(at, kWordBoundary.size(), kWordBoundary) == 0) {
      text += ' ';
      at += kWordBoundary.size();
    } else {
      text += pieces[at++];
    }
  }
  return text;
}

std::string textOfPieces(std::string_view pieces) {
  return std::string(unicode::trimmingBlanks(replacingWordBoundaryMarks(pieces)));
}

}  // namespace sonmark
