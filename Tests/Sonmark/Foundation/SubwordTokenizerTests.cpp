/*
 * Builds model files byte by byte in the protobuf wire format, then reads them with
 * SentencePieceProto and segments text with SentencePieceTokenizer. The helpers nest: varint
 * writes keys and lengths, lengthDelimited wraps a payload, pieceRecord makes one piece and model
 * joins pieces with fields the reader must pass over. A piece's position in the file is its id, so
 * the order of the pieces in a test decides the ids it expects.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Sonmark/Foundation/SubwordTokenizer.h"

using sonmark::SentencePieceProto;
using sonmark::SentencePieceTokenizer;
using ParseError = SentencePieceProto::ParseError;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Stands for a blank in prepared text, which also starts with one: "a" is segmented as ▁a.
const std::string kBoundary = "\xE2\x96\x81";  // U+2581

// Writes seven bits per byte, lowest group first, with the high bit set on every byte but the
// last: 300 becomes 0xAC 0x02.
void varint(Bytes& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

void lengthDelimited(Bytes& out, int field, const Bytes& payload) {
  // A key is the field number shifted left by three, plus the wire type; field 1 with type 2 gives
  // 0x0A.
  varint(out, static_cast<std::uint64_t>(field) << 3 | 2);
  varint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
}

Bytes pieceRecord(const std::string& text, float score, bool withType = true) {
  Bytes record;
  lengthDelimited(record, 1, Bytes(text.begin(), text.end()));
  varint(record, 2 << 3 | 5);
  std::uint32_t bits;
  std::memcpy(&bits, &score, 4);
  // Shifting the bits out writes the score in little-endian order, as fixed32 requires, whatever
  // the byte order of the host.
  for (int i = 0; i < 4; ++i) record.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  if (withType) {
    varint(record, 3 << 3 | 0);  // piece type, passed over
    varint(record, 1);
  }
  return record;
}

Bytes model(const std::vector<std::pair<std::string, float>>& pieces) {
  Bytes out;
  for (const auto& [text, score] : pieces) lengthDelimited(out, 1, pieceRecord(text, score));
  // Trainer and normaliser specs and a fixed64 field: all passed over.
  lengthDelimited(out, 2, Bytes{0x0A, 0x01, 'x'});
  lengthDelimited(out, 3, Bytes{});
  // Wire type 1 carries exactly eight bytes, so the loop below must write eight or the reader
  // would lose its place.
  varint(out, 4 << 3 | 1);
  for (int i = 0; i < 8; ++i) out.push_back(0xEE);
  return out;
}

// Returns the error that parsing raises. If nothing is thrown the test is marked as failed, and
// the returned value merely lets the caller go on, even where it equals the expected error.
ParseError parseError(const Bytes& data) {
  try {
    SentencePieceProto::parse(data);
  } catch (const SentencePieceProto::Error& error) {
    return error.error();
  }
  ADD_FAILURE() << "parse succeeded";
  return ParseError::invalidData;
}

// The ids are 0 for ▁, 1 for a, 2 for ▁a and 3 for b.
const std::vector<std::pair<std::string, float>> kExamplePieces = {
    {kBoundary, -1.0f}, {"a", -2.0f}, {kBoundary + "a", -2.5f}, {"b", -3.0f}};

}  // namespace

TEST(SentencePieceTests, ReadsPiecesInFileOrder) {
  const auto pieces = SentencePieceProto::parse(model(kExamplePieces));
  ASSERT_EQ(pieces.size(), 4u);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(pieces[i].piece, kExamplePieces[i].first);
    EXPECT_EQ(pieces[i].score, kExamplePieces[i].second);
  }
  EXPECT_TRUE(SentencePieceProto::parse({}).empty());
}

TEST(SentencePieceTests, RecordFieldsDefaultAndRepeat) {
  Bytes zeroLength;
  lengthDelimited(zeroLength, 1, {});
  const auto empty = SentencePieceProto::parse(zeroLength);
  // A record of length zero is still a piece and takes up an id, with empty text and score 0.
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0], (SentencePieceProto::Piece{"", 0.0f}));

  // The last text and score of a record count.
  Bytes record = pieceRecord("first", 1.0f);
  const Bytes second = pieceRecord("second", 2.0f, false);
  record.insert(record.end(), second.begin(), second.end());
  Bytes file;
  lengthDelimited(file, 1, record);
  const auto repeated = SentencePieceProto::parse(file);
  ASSERT_EQ(repeated.size(), 1u);
  EXPECT_EQ(repeated[0], (SentencePieceProto::Piece{"second", 2.0f}));
}

TEST(SentencePieceTests, TenByteVarintsUseTheLowBitOfTheLastByte) {
  Bytes file;
  varint(file, 5 << 3 | 0);
  // Nine bytes carry 63 bits and the tenth supplies the last one. The piece that follows is found
  // only if the reader consumes exactly ten bytes.
  for (int i = 0; i < 9; ++i) file.push_back(0xFF);
  file.push_back(0x01);
  lengthDelimited(file, 1, pieceRecord("x", 0.5f));
  EXPECT_EQ(SentencePieceProto::parse(file).size(), 1u);
}

TEST(SentencePieceTests, MalformedFilesFailWithoutReadingPastTheEnd) {
  Bytes longVarint{0x28};  // field 5, varint
  // Ten bytes with the continuation bit set make the value run into an eleventh byte, more than 64
  // bits can need.
  for (int i = 0; i < 10; ++i) longVarint.push_back(0x80);
  longVarint.push_back(0x00);

  Bytes textPastRecord;  // the text's length runs past its record, not past the file
  {
    Bytes record{0x0A, 0x05, 'a', 'b'};
    lengthDelimited(textPastRecord, 1, record);
    textPastRecord.insert(textPastRecord.end(), {0x0A, 0x00});
  }
  Bytes scorePastRecord;
  lengthDelimited(scorePastRecord, 1, Bytes{0x15, 0x00, 0x00});
  // These two bytes would complete the four-byte score, so the error appears only if the reader
  // stops at the end of the record.
  scorePastRecord.insert(scorePastRecord.end(), {0x00, 0x00});

  // The three bad texts are a lead byte without its continuation, the surrogate U+D800 in three
  // bytes, and "/" spread over two bytes.
  Bytes badText;
  lengthDelimited(badText, 1, Bytes{0x0A, 0x02, 0xC3, 0x28});
  Bytes surrogate;
  lengthDelimited(surrogate, 1, Bytes{0x0A, 0x03, 0xED, 0xA0, 0x80});
  Bytes overlong;
  lengthDelimited(overlong, 1, Bytes{0x0A, 0x02, 0xC0, 0xAF});

  // Read as a signed 64-bit number this length is -16, which a signed comparison with the
  // remaining bytes would let through.
  Bytes hugeLength{0x0A};
  varint(hugeLength, 0xFFFFFFFFFFFFFFF0ull);

  const struct {
    const char* name;
    Bytes data;
    ParseError expected;
  } cases[] = {
      {"ends inside a varint", {0x0A, 0x85}, ParseError::unexpectedEnd},
      {"ends inside a key", {0x80}, ParseError::unexpectedEnd},
      {"wire type 3", {0x0B}, ParseError::invalidData},
      {"wire type 4", {0x0C}, ParseError::invalidData},
      {"wire type 6", {0x0E}, ParseError::invalidData},
      {"wire type 7 in a record", {0x0A, 0x01, 0x0F}, ParseError::invalidData},
      {"eleven-byte varint", longVarint, ParseError::invalidData},
      {"length past the end", {0x0A, 0x05, 0x01}, ParseError::unexpectedEnd},
      {"length beyond a signed count", hugeLength, ParseError::unexpectedEnd},
      {"fixed64 past the end", {0x09, 1, 2, 3}, ParseError::unexpectedEnd},
      {"fixed32 past the end", {0x0D, 1, 2, 3}, ParseError::unexpectedEnd},
      {"text past its record", textPastRecord, ParseError::unexpectedEnd},
      {"score past its record", scorePastRecord, ParseError::unexpectedEnd},
      {"invalid UTF-8", badText, ParseError::invalidUtf8},
      {"encoded surrogate", surrogate, ParseError::invalidUtf8},
      {"overlong encoding", overlong, ParseError::invalidUtf8},
  };
  for (const auto& c : cases) EXPECT_EQ(parseError(c.data), c.expected) << c.name;

  // The tokenizer passes the reader's error on.
  EXPECT_THROW(SentencePieceTokenizer(Bytes{0x0B}), SentencePieceProto::Error);
}

TEST(SentencePieceTests, SegmentsWithTheHighestScore) {
  const SentencePieceTokenizer tokenizer(model(kExamplePieces));
  // Length counts scalars, not bytes: ▁a is two scalars in four bytes.
  EXPECT_EQ(tokenizer.maxPieceLength(), 2u);
  // ▁a scores -2.5 and beats ▁ plus a at -3; with b added it is -5.5 against -6.
  EXPECT_EQ(tokenizer.encode("a"), (std::vector<int>{2}));
  EXPECT_EQ(tokenizer.encode("ab"), (std::vector<int>{2, 3}));
  EXPECT_TRUE(tokenizer.encode("").empty());
}

TEST(SentencePieceTests, UnsegmentableTextFallsBackPerScalar) {
  const SentencePieceTokenizer tokenizer(model({{kBoundary, -1.0f}, {"a", -2.0f}}));
  // No piece covers c, so the whole text ▁a▁c has no segmentation. The fallback looks up each
  // scalar by itself and gives no id for c.
  EXPECT_EQ(tokenizer.encode("a c"), (std::vector<int>{0, 1, 0}));
  // One blank: the prepared text is two boundary marks.
  EXPECT_EQ(tokenizer.encode(" "), (std::vector<int>{0, 0}));
}

TEST(SentencePieceTests, EqualScoresPreferTheLongerLastPiece) {
  // ▁ab as ▁a+b or ▁+ab: both -2; the last piece starting earliest wins.
  const SentencePieceTokenizer tokenizer(
      model({{kBoundary, -1.0f}, {kBoundary + "a", -1.0f}, {"b", -1.0f}, {"ab", -1.0f}}));
  EXPECT_EQ(tokenizer.encode("ab"), (std::vector<int>{0, 3}));
}

TEST(SentencePieceTests, DuplicatePiecesUseTheLaterId) {
  const SentencePieceTokenizer tokenizer(
      model({{kBoundary, -1.0f}, {"x", -1.0f}, {"y", -1.0f}, {"x", -1.0f}}));
  // Both records of x keep their places, so y stays 2, but the lookup from text to id holds the
  // later one.
  EXPECT_EQ(tokenizer.pieceToId().at("x"), 3);
  EXPECT_EQ(tokenizer.encode("x"), (std::vector<int>{0, 3}));
}

TEST(SentencePieceTests, MultiByteScalarsAndEmptyModels) {
  const SentencePieceTokenizer tokenizer(model({{kBoundary + "é", -1.0f}, {"日本", -1.0f}, {"語", -5.0f}}));
  EXPECT_EQ(tokenizer.maxPieceLength(), 2u);
  EXPECT_EQ(tokenizer.encode("é日本語"), (std::vector<int>{0, 1, 2}));
  // Broken UTF-8 in the input reads as U+FFFD.
  const SentencePieceTokenizer replacing(
      model({{kBoundary, -1.0f}, {"\xEF\xBF\xBD", -1.0f}, {"日本", -1.0f}}));
  // The stray byte becomes one replacement scalar, which this model has as piece 1, so the text
  // after it still segments normally.
  EXPECT_EQ(replacing.encode(std::string("\xFF") + "日本"), (std::vector<int>{0, 1, 2}));

  const SentencePieceTokenizer empty(Bytes{});
  EXPECT_EQ(empty.maxPieceLength(), 0u);
  // Without pieces even the fallback finds nothing, so non-empty text gives no ids and no error.
  EXPECT_TRUE(empty.encode("anything at all").empty());
}
