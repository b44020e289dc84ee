/*
 * Loads a SentencePiece model from its protobuf bytes and turns text into piece ids. The
 * constructor parses the model into a list whose index is the id, then derives the reverse map and
 * the longest piece length. Encoding rewrites the text with boundary marks and records where every
 * scalar starts; the lattice search works on both, with the map as its lookup. When the search
 * yields no segmentation, a scalar-by-scalar lookup takes over. Encoding only reads the state
 * built at construction.
 */
#include "Sonmark/Foundation/SubwordTokenizer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "Sonmark/Platform/Tokenizers/UnigramLattice.h"

namespace sonmark {
namespace {

using ParseError = SentencePieceProto::ParseError;

const char* parseErrorName(ParseError error) {
  switch (error) {
    case ParseError::invalidData: return "invalidData";
    case ParseError::unexpectedEnd: return "unexpectedEnd";
    case ParseError::invalidUtf8: return "invalidUtf8";
  }
  return "invalidData";
}

// Length of the well-formed UTF-8 sequence at `i`, or 0 (overlong forms, surrogates and
// values above U+10FFFF are rejected).
std::size_t utf8SequenceLength(const unsigned char* s, std::size_t i, std::size_t n) {
  const unsigned char c = s[i];
  if (c < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;
  // C0 and C1 fall through to the rejection below, since they could only encode values under 0x80
  // in two bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    // After E0, a second byte below A0 would give a value under U+0800, which fits in two bytes.
    // After ED, one above 9F would reach U+D800, the first surrogate.
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (n - i < length) return 0;
  if (s[i + 1] < low || s[i + 1] > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (s[i + k] < 0x80 || s[i + k] > 0xBF) return 0;
  }
  return length;
}

// Counts the bytes that are not continuation bytes, which equals the scalar count only for
// well-formed text; parsePiece has already checked that. U+2581 followed by "a" is four bytes and
// counts as 2.
std::size_t countScalars(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

constexpr std::string_view kWordBoundary = "\xE2\x96\x81";  // U+2581
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";   // U+FFFD

}  // namespace

SentencePieceProto::Error::Error(ParseError error)
    : sonmark::Error(parseErrorName(error)), error_(error) {}

// Reads groups of seven bits, lowest first, until a byte without the high bit: AC 02 gives 0x2C +
// (2 << 7) = 300. `position` moves only on success.
std::uint64_t SentencePieceProto::readVarint(std::span<const std::uint8_t> data, std::size_t end,
                                             std::size_t& position) {
  std::uint64_t value = 0;
  std::size_t p = position;
  for (int index = 0;; ++index) {
    if (p >= end) throw Error(ParseError::unexpectedEnd);
    const std::uint8_t byte = data[p++];
    // Nine bytes fill 63 bits, so the tenth can add just bit 63 and must be the last.
    if (index == 9) {
      if (byte & 0x80) throw Error(ParseError::invalidData);
      value |= static_cast<std::uint64_t>(byte & 0x01) << 63;
      break;
    }
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * index);
    if (!(byte & 0x80)) break;
  }
  position = p;
  return value;
}

namespace {

// Advances past `count` bytes of a field, staying inside [.., end].
void skipBytes(std::size_t& position, std::uint64_t count, std::size_t end) {
  // Comparing with the bytes left, rather than adding to `position`, keeps a huge count from
  // wrapping around. It relies on `position` never exceeding `end`.
  if (count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
      count > end - position) {
    throw SentencePieceProto::Error(ParseError::unexpectedEnd);
  }
  position += static_cast<std::size_t>(count);
}

}  // namespace

// Fields other than text and score are stepped over by wire type. A missing field keeps its
// default, and a repeated one takes its last value.
SentencePieceProto::Piece SentencePieceProto::parsePiece(std::span<const std::uint8_t> data,
                                                         std::size_t start, std::size_t end) {
  Piece piece;
  std::size_t position = start;
  while (position < end) {
    // The low three bits are the wire type and the rest the field number: 0x15 is field 2 with
    // type 5, the four-byte score.
    const std::uint64_t key = readVarint(data, end, position);
    const std::uint64_t field = key >> 3;
    switch (key & 7) {
      case 0:
        readVarint(data, end, position);
        break;
      case 1:
        skipBytes(position, 8, end);
        break;
      case 2: {
        const std::uint64_t length = readVarint(data, end, position);
        const std::size_t textStart = position;
        skipBytes(position, length, end);
        if (field == 1) {
          const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
          // The limit is the end of this field, so a sequence cut off there is rejected instead of
          // borrowing bytes from the next field.
          for (std::size_t i = textStart; i < position;) {
            const std::size_t n = utf8SequenceLength(bytes, i, position);
            if (n == 0) throw Error(ParseError::invalidUtf8);
            i += n;
          }
          piece.piece.assign(reinterpret_cast<const char*>(bytes) + textStart, position - textStart);
        }
        break;
      }
      case 5: {
        const std::size_t valueStart = position;
        skipBytes(position, 4, end);
        if (field == 2) {
          // The score is stored lowest byte first; building it with shifts gives the same bits on
          // any host byte order.
          const std::uint32_t bits = static_cast<std::uint32_t>(data[valueStart]) |
                                     static_cast<std::uint32_t>(data[valueStart + 1]) << 8 |
                                     static_cast<std::uint32_t>(data[valueStart + 2]) << 16 |
                                     static_cast<std::uint32_t>(data[valueStart + 3]) << 24;
          std::memcpy(&piece.score, &bits, sizeof bits);
        }
        break;
      }
      default:
        throw Error(ParseError::invalidData);
    }
  }
  return piece;
}

std::vector<SentencePieceProto::Piece> SentencePieceProto::parse(
    std::span<const std::uint8_t> data) {
  std::vector<Piece> pieces;
  const std::size_t end = data.size();
  std::size_t position = 0;
  while (position < end) {
    const std::uint64_t key = readVarint(data, end, position);
    const std::uint64_t field = key >> 3;
    switch (key & 7) {
      case 0:
        readVarint(data, end, position);
        break;
      case 1:
        skipBytes(position, 8, end);
        break;
      case 2: {
        const std::uint64_t length = readVarint(data, end, position);
        const std::size_t recordStart = position;
        skipBytes(position, length, end);
        // Every field 1 record adds an entry, even an empty one, because the position in the list
        // becomes the piece id.
        if (field == 1) pieces.push_back(parsePiece(data, recordStart, position));
        break;
      }
      case 5:
        skipBytes(position, 4, end);
        break;
      default:
        throw Error(ParseError::invalidData);
    }
  }
  return pieces;
}

SentencePieceTokenizer::SentencePieceTokenizer(std::span<const std::uint8_t> modelData)
    : pieces_(SentencePieceProto::parse(modelData)) {
  pieceToId_.reserve(pieces_.size());
  for (std::size_t i = 0; i < pieces_.size(); ++i) {
    pieceToId_.insert_or_assign(pieces_[i].piece, static_cast<int>(i));
    // Measured in scalars, the unit in which `offsets` divides the text, not in bytes.
    maxPieceLength_ = std::max(maxPieceLength_, countScalars(pieces_[i].piece));
  }
}

// For "a b" the prepared text is U+2581, a, U+2581, b, and the offsets are 0, 3, 4, 7, 8.
std::vector<int> SentencePieceTokenizer::encode(std::string_view text) const {
  if (text.empty()) return {};
  // Blanks become U+2581 and one more marks the start. Invalid UTF-8 in the input becomes
  // U+FFFD so that every scalar boundary is well defined.
  std::string prepared(kWordBoundary);
  // A blank or an invalid byte grows from one byte to three, the worst case, so the appends never
  // need to reallocate.
  prepared.reserve(text.size() * 3 + kWordBoundary.size());
  std::vector<std::size_t> offsets{0};
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    offsets.push_back(prepared.size());
    if (text[i] == ' ') {
      prepared += kWordBoundary;
      ++i;
      continue;
    }
    const std::size_t n = utf8SequenceLength(bytes, i, text.size());
    if (n == 0) {
      prepared += kReplacement;
      // Moving on by one byte lets decoding pick up at the next valid sequence; a cut-off E2 96
      // therefore gives two replacements.
      ++i;
    } else {
      prepared.append(text.data() + i, n);
      i += n;
    }
  }
  // The closing offset gives the last scalar an end, so scalar k spans offsets[k] to offsets[k +
  // 1].
  offsets.push_back(prepared.size());
  return viterbiDecode(prepared, offsets);
}

std::vector<int> SentencePieceTokenizer::viterbiDecode(
    const std::string& text, const std::vector<std::size_t>& offsets) const {
  // The map's transparent hash accepts the view directly, so no string is built per candidate. For
  // a duplicated text, both id and score come from its last entry.
  const auto lookup = [this](std::string_view candidate) -> std::optional<UnigramPiece> {
    const auto it = pieceToId_.find(candidate);
    if (it == pieceToId_.end()) return std::nullopt;
    return UnigramPiece{it->second, pieces_[it->second].score};
  };
  const auto segments = unigramViterbi(text, offsets, maxPieceLength_, lookup);
  if (!segments) return fallbackEncode(text, offsets);
  std::vector<int> ids;
  ids.reserve(segments->size());
  for (const auto& segment : *segments) ids.push_back(segment.id);
  return ids;
}

// Looks up each scalar alone and never tries longer pieces. The result can be shorter than the
// text, or empty.
std::vector<int> SentencePieceTokenizer::fallbackEncode(
    const std::string& text, const std::vector<std::size_t>& offsets) const {
  std::vector<int> ids;
  const std::string_view view(text);
  for (std::size_t k = 0; k + 1 < offsets.size(); ++k) {
    const auto it = pieceToId_.find(view.substr(offsets[k], offsets[k + 1] - offsets[k]));
    if (it != pieceToId_.end()) ids.push_back(it->second);
  }
  return ids;
}

}  // namespace sonmark
