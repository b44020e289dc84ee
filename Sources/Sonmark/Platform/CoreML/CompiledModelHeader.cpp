/*
 * Parses the binary header file of a compiled ML program and refuses it with a BundleError at the
 * first thing that differs from the expected layout. Checks run from the front of the file to its
 * end, and each one establishes the bounds that the next reads rely on. Only after the header, the
 * description's length and the function trailers have passed is the description itself decoded,
 * and its function list is then compared with the number of trailers.
 */
#include "Sonmark/Platform/CoreML/CompiledModelHeader.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "Sonmark/Platform/CoreML/BundleError.h"
#include "Sonmark/Platform/CoreML/ModelSpecification.h"

namespace sonmark::coreml {

namespace {

// 502 is 0x1f6, stored in little-endian order as f6 01 00 00. The same value opens the file and
// each function trailer.
constexpr uint32_t kMLProgramType = 502;
constexpr std::size_t kStringLengthOffset = 0x1c;
// The string's 7 bytes run from 0x24 up to 0x2b, where the specification version follows directly.
// The later offsets are fixed, so they hold only for a string of exactly this length.
constexpr std::size_t kStringOffset = 0x24;
constexpr std::string_view kGeneric = "generic";
constexpr std::size_t kSpecificationVersionOffset = 0x2b;
constexpr std::size_t kPayloadLengthOffset = 0x4b;
// The 8-byte payload length at 0x4b ends at 0x53, so the description starts at byte 83.
constexpr std::size_t kHeaderSize = 0x53;
constexpr std::size_t kTrailerSize = 16;
// The first line of this project's own Linux form of the file.
constexpr std::string_view kLinuxFormPrefix = "sonmark-mlmodelc";

// Works from the last byte down to the first, so f6 01 00 00 builds up as 0, 0, 1 and then 0x1f6 =
// 502. The caller must have checked that offset + size lies within the bytes; size may be at most
// 8, or the high bytes are shifted out.
uint64_t littleEndian(std::span<const unsigned char> bytes, std::size_t offset, std::size_t size) {
  uint64_t value = 0;
  for (std::size_t i = size; i-- > 0;) value = (value << 8) | bytes[offset + i];
  return value;
}

// Bytes as text, with what is not printable ASCII escaped.
std::string printable(std::span<const unsigned char> bytes) {
  std::string text;
  for (const unsigned char byte : bytes) {
    // Quotes and backslashes are escaped too, because the result is placed between quotes in the
    // messages and a backslash there marks an escape.
    if (byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\') {
      text += static_cast<char>(byte);
    } else {
      // Room for the backslash, the x, two digits and the terminating zero.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      text += escaped;
    }
  }
  return text;
}

std::string hexBytes(std::span<const unsigned char> bytes) {
  std::string text;
  for (const unsigned char byte : bytes) {
    // Room for the separating space, two digits and the terminating zero.
    char digits[4];
    std::snprintf(digits, sizeof digits, "%s%02x", text.empty() ? "" : " ", byte);
    text += digits;
  }
  return text;
}

std::string plural(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

CompiledModelHeader readCompiledModelHeader(std::span<const unsigned char> bytes, std::string_view fileName) {
  // Throws on every call, so the code after each failed check can count on the condition having
  // held.
  const auto fail = [&](const std::string& cause) { throw BundleError(std::string(fileName) + ": " + cause); };
  const std::string_view start(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Tested before the model type, since the text prefix would otherwise be reported as a strange
  // type number.
  if (start.starts_with(kLinuxFormPrefix)) {
    // Without a line break find returns npos, so the quote is cut at 64 bytes, and below at the
    // end of the file if that comes sooner.
    const std::size_t end = std::min(start.find('\n'), std::size_t{64});
    fail("the file is this project's Linux form (\"" + printable(bytes.first(std::min(end, bytes.size()))) +
         "\"), not a compiled ML program");
  }
  // The type is judged as soon as four bytes exist, so a short file of another kind is reported by
  // its type and not by its length. Shorter files fall through to the size check.
  if (bytes.size() >= 4 && littleEndian(bytes, 0, 4) != kMLProgramType) {
    fail("the file starts with " + hexBytes(bytes.first(4)) + " (model type " +
         std::to_string(littleEndian(bytes, 0, 4)) + "), expected f6 01 00 00 (model type 502, an ML program)");
  }
  if (bytes.size() < kHeaderSize) {
    fail("the file is " + std::to_string(bytes.size()) + " bytes long, shorter than the " +
         std::to_string(kHeaderSize) + "-byte header");
  }
  const uint64_t stringLength = littleEndian(bytes, kStringLengthOffset, 4);
  if (stringLength != kGeneric.size()) {
    fail("the string at byte " + std::to_string(kStringLengthOffset) + " is " + std::to_string(stringLength) +
         " bytes long, expected 7 (\"generic\")");
  }
  const auto name = bytes.subspan(kStringOffset, kGeneric.size());
  if (std::string_view(reinterpret_cast<const char*>(name.data()), name.size()) != kGeneric) {
    fail("the string at byte " + std::to_string(kStringOffset) + " is \"" + printable(name) +
         "\", expected \"generic\"");
  }
  const uint64_t length = littleEndian(bytes, kPayloadLengthOffset, 8);
  const std::size_t following = bytes.size() - kHeaderSize;
  // Compares with the bytes that remain instead of adding the header size to an untrusted 64-bit
  // length, which could wrap around. Past this point the length also fits std::size_t.
  if (length > following) {
    fail("the description is " + std::to_string(length) + " bytes long but only " + std::to_string(following) +
         " follow the header");
  }
  // In a 200-byte file with an 85-byte description the trailers start at 83 + 85 = 168, and the
  // remaining 32 bytes are two trailers.
  const std::size_t trailersOffset = kHeaderSize + static_cast<std::size_t>(length);
  const std::size_t trailerBytes = bytes.size() - trailersOffset;
  if (trailerBytes % kTrailerSize != 0) {
    fail(std::to_string(trailerBytes) + " bytes follow the description, not a whole number of 16-byte function "
                                        "trailers");
  }
  // Zero bytes pass the remainder test above, so a file without trailers needs its own check.
  if (trailerBytes == 0) fail("no function trailer follows the description");
  for (std::size_t offset = trailersOffset; offset < bytes.size(); offset += kTrailerSize) {
    const uint64_t type = littleEndian(bytes, offset, 4);
    if (type != kMLProgramType) {
      fail("the function trailer at byte " + std::to_string(offset) + " starts with " + std::to_string(type) +
           ", expected 502");
    }
    // The 12 bytes after the type are read as 8 and 4, since littleEndian holds at most 8.
    if (littleEndian(bytes, offset + 4, 8) != 0 || littleEndian(bytes, offset + 12, 4) != 0) {
      fail("the function trailer at byte " + std::to_string(offset) + " is not zero after its model type");
    }
  }

  CompiledModelHeader header;
  header.opaqueWord = static_cast<uint32_t>(littleEndian(bytes, 4, 4));
  header.specificationVersion = bytes[kSpecificationVersionOffset];
  header.functionTrailerCount = trailerBytes / kTrailerSize;
  header.description =
      decodeModelDescription(bytes.subspan(kHeaderSize, static_cast<std::size_t>(length)), fileName, kHeaderSize);
  const std::size_t functions = header.description.functions.size();
  // A description that lists no functions is accepted with any number of trailers; one that lists
  // them must match exactly.
  if (functions > 0 && functions != header.functionTrailerCount) {
    fail("the description lists " + plural(functions, "function", "functions") + " but " +
         plural(header.functionTrailerCount, "function trailer follows", "function trailers follow") + " it");
  }
  return header;
}

}  // namespace sonmark::coreml
