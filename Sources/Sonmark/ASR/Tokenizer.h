#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonmark {

// The id-to-text vocabulary of a streaming model folder. Immutable once made, so it may be
// used from any thread; shared by its owner, never copied. Decodes only.
class Tokenizer {
 public:
  // A flat JSON object from decimal token id to token text. Keys that are not decimal
  // integers are skipped. Every failure is ASRError.processingFailed naming the file.
  static std::shared_ptr<Tokenizer> fromVocabPath(const std::filesystem::path& file);
  // A SentencePiece model: piece i becomes id i.
  static std::shared_ptr<Tokenizer> fromSentencePiecePath(const std::filesystem::path& file);
  // "tokenizer.json" in the folder when it exists, else "tokenizer.model".
  static std::shared_ptr<Tokenizer> fromModelDirectory(const std::filesystem::path& folder);

  virtual ~Tokenizer() = default;
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // Joins the pieces of known ids, turns U+2581 into spaces and trims blanks (not line breaks)
  // at both ends. With skipSpecialTokens, pieces of the form "<...>" are left out.
  virtual std::string decode(const std::vector<int64_t>& ids, bool skipSpecialTokens = false) const;

  const std::unordered_map<int64_t, std::string>& idToToken() const { return idToToken_; }

 protected:
  explicit Tokenizer(std::unordered_map<int64_t, std::string> idToToken) : idToToken_(std::move(idToToken)) {}

 private:
  std::unordered_map<int64_t, std::string> idToToken_;
};

// Every word-boundary mark "▁" (U+2581) of joined pieces as one space.
std::string replacingWordBoundaryMarks(std::string_view pieces);
// The text of joined pieces: marks as spaces, blanks (not line breaks) trimmed from both ends.
std::string textOfPieces(std::string_view pieces);

}  // namespace sonmark
