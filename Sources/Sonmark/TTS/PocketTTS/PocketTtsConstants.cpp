/*
 * Reads the constant files and voice prompts from disk and turns them into float vectors and a
 * tokenizer. load builds the shared bundle, while loadVoice cleans a name, finds its file and
 * hands it to readVoicePrompt. Both decode floats through floatsFromLittleEndian and check sizes
 * before returning anything. Problems with a file's presence, size or tokenizer content are thrown
 * as LoadError, which carries the values behind its message. The byte conversion and the atomic
 * save at the end also serve callers elsewhere.
 */
#include "Sonmark/TTS/PocketTTS/PocketTtsConstants.h"

#include <bit>
#include <cstring>

#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/Foundation/UnicodeText.h"
#include "Sonmark/ModelDownload/ModelNames.h"
#include "Sonmark/Platform/AtomicFile.h"
#include "Sonmark/Platform/FileError.h"
#include "Sonmark/Platform/ModelFile.h"

namespace sonmark {

namespace {

// 4001 × 1024 = 4097024 values, which is 16388096 bytes on disk.
constexpr long long kTextEmbedValues = static_cast<long long>(PocketTtsConstants::vocabSize) * PocketTtsConstants::embeddingDim;
// Reads stop this far past the largest size a file may have: enough to report a wrong size,
// never an unbounded read.
constexpr std::size_t kReadSlack = std::size_t{16} << 20;

const AppLogger& logger() {
  static const AppLogger instance("PocketTtsConstantsLoader");
  return instance;
}

// The return after the switch covers a value outside the enumerators.
std::string describe(PocketTTSError::Case errorCase, const std::string& detail) {
  switch (errorCase) {
    case PocketTTSError::Case::downloadFailed: return "Download failed: " + detail;
    case PocketTTSError::Case::corruptedModel: return "Model " + detail + " is corrupted";
    case PocketTTSError::Case::modelNotFound: return "Model " + detail + " not found";
    case PocketTTSError::Case::processingFailed: return "Processing failed: " + detail;
  }
  return detail;
}

std::filesystem::path constantsFolder(const std::filesystem::path& folder) {
  return folder / std::string(ModelNames::PocketTTS::constantsBinDir);
}

// Reads a float file, checking its value count.
std::vector<float> readFloatFile(const std::filesystem::path& folder, const std::string& stem, long long expected) {
  const auto file = folder / (stem + ".bin");
  std::error_code error;
  // With the error_code overload a failed check gives false and does not throw, so an unreadable
  // path is also reported as fileNotFound.
  if (!std::filesystem::exists(file, error)) throw PocketTtsConstantsLoader::LoadError::fileNotFound(stem);
  const std::string bytes = readModelFile(file, static_cast<std::size_t>(expected) * 4 + kReadSlack);
  // Whole values only: 130 bytes count as 32, and the last 2 bytes are dropped in decoding.
  const auto count = static_cast<long long>(bytes.size() / 4);
  if (count != expected) throw PocketTtsConstantsLoader::LoadError::invalidSize(stem, expected, count);
  return floatsFromLittleEndian(bytes);
}

}  // namespace

// The base class is initialised before the members, so describe reads detail before it is moved
// into detail_.
PocketTTSError::PocketTTSError(Case errorCase, std::string detail)
    : Error(describe(errorCase, detail)), case_(errorCase), detail_(std::move(detail)) {}

PocketTtsConstantsLoader::LoadError PocketTtsConstantsLoader::LoadError::fileNotFound(std::string name) {
  // Built before the return because name is moved from there; the other two factories follow the
  // same order.
  const std::string message = "File not found: " + name;
  return {Case::fileNotFound, std::move(name), 0, 0, message};
}

PocketTtsConstantsLoader::LoadError PocketTtsConstantsLoader::LoadError::invalidSize(std::string name, long long expected,
                                                                                   long long actual) {
  const std::string message =
      "Invalid size for " + name + ": expected " + std::to_string(expected) + ", got " + std::to_string(actual);
  return {Case::invalidSize, std::move(name), expected, actual, message};
}

PocketTtsConstantsLoader::LoadError PocketTtsConstantsLoader::LoadError::tokenizerLoadFailed(std::string description) {
  const std::string message = "Failed to load tokenizer: " + description;
  return {Case::tokenizerLoadFailed, std::move(description), 0, 0, message};
}

// Assembles each value from its highest byte down, so the result does not depend on the host's
// byte order. The bytes 00 00 80 3F give 0x3F800000, which is 1.0. The cast to unsigned char keeps
// bytes of 0x80 and above from being sign-extended into the higher bits.
std::vector<float> floatsFromLittleEndian(std::string_view bytes) {
  std::vector<float> values(bytes.size() / 4);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint32_t bits = 0;
    for (int b = 3; b >= 0; --b) bits = (bits << 8) | static_cast<unsigned char>(bytes[i * 4 + b]);
    values[i] = std::bit_cast<float>(bits);
  }
  return values;
}

// The inverse of floatsFromLittleEndian, lowest byte first: 1.0 becomes 00 00 80 3F.
std::string littleEndianBytes(const std::vector<float>& values) {
  std::string bytes(values.size() * 4, '\0');
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto bits = std::bit_cast<std::uint32_t>(values[i]);
    for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
  }
  return bytes;
}

// A character is judged by its first scalar alone and then kept or dropped whole, along with any
// scalars that follow it. "my-voice.2" becomes "myvoice2". The result may be empty, which
// loadVoice rejects.
std::string PocketTtsConstantsLoader::cleanVoiceName(std::string_view voice) {
  std::string cleaned;
  for (const auto character : unicode::characters(voice)) {
    const char32_t first = unicode::decodeScalar(character, 0).scalar;
    if (first == U'_' || unicode::isAlphabetic(first) || unicode::hasNumericType(first)) cleaned += character;
  }
  return cleaned;
}

// The bundle is filled in locally and becomes const on return, so a failure at any step throws and
// no partly loaded bundle gets out.
std::shared_ptr<const PocketTtsConstantsBundle> PocketTtsConstantsLoader::load(const std::filesystem::path& folder) {
  const auto constants = constantsFolder(folder);
  auto bundle = std::make_shared<PocketTtsConstantsBundle>();
  bundle->bosEmbedding = readFloatFile(constants, "bos_emb", PocketTtsConstants::latentDim);
  bundle->textEmbedTable = readFloatFile(constants, "text_embed_table", kTextEmbedValues);

  const auto tokenizerFile = constants / "tokenizer.model";
  std::error_code error;
  if (!std::filesystem::exists(tokenizerFile, error)) throw LoadError::fileNotFound("tokenizer.model");
  const std::string data = readModelFile(tokenizerFile);
  // Only the tokenizer's own parse error is translated; other exceptions pass through unchanged.
  try {
    bundle->tokenizer = std::make_shared<const SentencePieceTokenizer>(
        std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  } catch (const SentencePieceProto::Error& failure) {
    throw LoadError::tokenizerLoadFailed(failure.what());
  }

  logger().info("Loaded PocketTTS constants from " + folder.filename().string());
  return bundle;
}

PocketTtsVoiceData PocketTtsConstantsLoader::loadVoice(const std::string& voice, const std::filesystem::path& folder) {
  const std::string cleaned = cleanVoiceName(voice);
  // A name such as "..." cleans to nothing, and without this test the file looked for would be
  // "_audio_prompt.bin". The error carries the name as given.
  if (cleaned.empty()) throw LoadError::fileNotFound("invalid voice name: " + voice);
  const std::string stem = cleaned + "_audio_prompt";
  const auto file = constantsFolder(folder) / (stem + ".bin");
  std::error_code error;
  if (!std::filesystem::exists(file, error)) throw LoadError::fileNotFound(stem);
  PocketTtsVoiceData data = readVoicePrompt(file, stem);
  logger().info("Loaded PocketTTS voice '" + cleaned + "' conditioning data");
  return data;
}

// Derives the frame count from the file size: 512000 bytes hold 128000 values, which make 125
// frames.
PocketTtsVoiceData PocketTtsConstantsLoader::readVoicePrompt(const std::filesystem::path& file, const std::string& stem) {
  const std::string bytes = readModelFile(file, maximumVoicePromptBytes + kReadSlack);
  const auto count = static_cast<long long>(bytes.size() / 4);
  // The byte test is needed for empty files, because a count of 0 would pass the remainder test.
  // In this error expected and actual count values; in the one below they count frames.
  if (bytes.size() < 4 || count % PocketTtsConstants::embeddingDim != 0) {
    throw LoadError::invalidSize(stem, PocketTtsConstants::embeddingDim, count);
  }
  const long long frames = count / PocketTtsConstants::embeddingDim;
  if (frames > maximumVoicePromptFrames) throw LoadError::invalidSize(stem, maximumVoicePromptFrames, frames);

  PocketTtsVoiceData data;
  data.audioPrompt = floatsFromLittleEndian(bytes);
  // The limit of 250 frames checked above keeps this cast in range.
  data.promptLength = static_cast<int>(frames);
  return data;
}

void saveFileAtomically(const std::filesystem::path& file, std::string_view bytes) {
  try {
    // Only filesystem_error is turned into a FileError, which gives callers one error type for a
    // failed write.
    writeFileAtomically(file, bytes);
  } catch (const std::filesystem::filesystem_error&) {
    throw FileError(FileError::fileWriteUnknown, file, "Cannot write file: " + file.string());
  }
}

}  // namespace sonmark
