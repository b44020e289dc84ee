#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Sonmark/Platform/Error.h"

namespace sonmark {

// Reads the pieces of a SentencePiece model file (a protocol-buffer subset) without a
// protobuf library. Every read is bounded by the enclosing message.
struct SentencePieceProto {
  struct Piece {
    std::string piece;  // U+2581 stands for a word-initial blank
    float score = 0.0f;
    bool operator==(const Piece&) const = default;
  };

  enum class ParseError { invalidData, unexpectedEnd, invalidUtf8 };

  class Error : public sonmark::Error {
   public:
    explicit Error(ParseError error);
    ParseError error() const { return error_; }

   private:
    ParseError error_;
  };

  // Throws Error; never returns a partial list.
  static std::vector<Piece> parse(std::span<const std::uint8_t> data);

 private:
  static std::uint64_t readVarint(std::span<const std::uint8_t> data, std::size_t end,
                                  std::size_t& position);
  static Piece parsePiece(std::span<const std::uint8_t> data, std::size_t start, std::size_t end);
};

// Unigram segmentation that maximises the summed piece scores.
class SentencePieceTokenizer {
 public:
  // Throws SentencePieceProto::Error.
  explicit SentencePieceTokenizer(std::span<const std::uint8_t> modelData);

  // Never fails; scalars that no piece covers are dropped by the fallback.
  std::vector<int> encode(std::string_view text) const;

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };
  using PieceMap = std::unordered_map<std::string, int, TextHash, std::equal_to<>>;

  const std::vector<SentencePieceProto::Piece>& pieces() const { return pieces_; }
  // Piece text to id; a text that occurs more than once maps to its last id.
  const PieceMap& pieceToId() const { return pieceToId_; }
  std::size_t maxPieceLength() const { return maxPieceLength_; }

 private:
  std::vector<int> viterbiDecode(const std::string& text,
                                 const std::vector<std::size_t>& offsets) const;
  std::vector<int> fallbackEncode(const std::string& text,
                                  const std::vector<std::size_t>& offsets) const;

  std::vector<SentencePieceProto::Piece> pieces_;
  PieceMap pieceToId_;
  std::size_t maxPieceLength_ = 0;
};

}  // namespace sonmark
