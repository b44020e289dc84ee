/*
 * Answers prompts with a language model read from a local folder, one token at a time.
 * availability() has to come first: it reads the setting, checks the files and fills loaded_,
 * which the language queries and makeSession() then use. A session encodes instructions and prompt
 * into ids, repeatedly takes the id with the highest score until the end token, the budget or the
 * context limit, and decodes the ids to text. Sessions share ownership of the loaded model, so
 * loading another folder does not pull it away from them.
 */
#include "ModelTranslationHelper/LocalLanguageModel.h"

#include <nlohmann/json.hpp>

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <stdexcept>

#include "ModelTranslationHelper/TextServices.h"
#include "Sonmark/Platform/CoreML/BundleReader.h"
#include "Sonmark/Platform/ModelFile.h"
#include "Sonmark/Platform/ModelRuntime/MLModel.h"
#include "Sonmark/Platform/ModelRuntime/MLModelBundle.h"

namespace sonmark::modeltranslation {

namespace fs = std::filesystem;

namespace {

// The id of the piece spelled exactly `text`.
std::optional<int> pieceId(const SentencePieceTokenizer& tokenizer, std::string_view text) {
  const auto& map = tokenizer.pieceToId();
  const auto found = map.find(text);
  if (found == map.end()) return std::nullopt;
  return found->second;
}

constexpr const char* kInputName = "input_ids";
constexpr const char* kOutputName = "logits";

std::optional<std::string> environmentSetting() {
  const char* value = std::getenv(kLanguageModelSetting);
  // std::string cannot be built from a null pointer, so an unset variable is told apart here.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Every file in place; a folder still being copied or downloaded is not ready yet.
bool isComplete(const fs::path& folder) {
  // With an error code, is_regular_file() answers false for a missing or unreachable file instead
  // of throwing.
  std::error_code ec;
  const fs::path bundle = folder / kLanguageModelBundle;
  // The runtime's own form holds its description beside the module; a compiled ML program holds
  // it in coremldata.bin, beside model.mil.
  const bool mlProgram = coreml::detectBundleKind(bundle) == coreml::BundleKind::mlProgram;
  return fs::is_regular_file(bundle / kModelBundleHeaderFile, ec) &&
         fs::is_regular_file(mlmodel::moduleIdentity(bundle), ec) &&
         (mlProgram || fs::is_regular_file(bundle / kModelBundleDescriptionFile, ec)) &&
         fs::is_regular_file(folder / kLanguageModelTokenizer, ec) &&
         fs::is_regular_file(folder / kLanguageModelConfiguration, ec);
}

// Only a regular file within the bound: a FIFO or a device in the folder must not hold the load.
std::string readFile(const fs::path& path) {
  try {
    return readModelFile(path);
  } catch (const ModelFileError&) {
    // The replacement message names the file without its folder.
    throw std::runtime_error(path.filename().string() + " cannot be read");
  }
}

// The longest token sequence the input accepts, or nothing when it is unbounded. Decoding
// feeds sequences of every length, so the input must take a range of lengths.
std::optional<std::int64_t> contextSizeOf(const MLFeatureDescription& input) {
  // The caller must have checked that the constraint exists. Dimension 1 of the [1, tokens] shape
  // is the token count.
  const auto& constraint = *input.multiArrayConstraint;
  const auto& ranges = constraint.shapeConstraint.sizeRangeForDimension;
  if (constraint.shapeConstraint.type != MLMultiArrayShapeConstraint::Type::range || ranges.size() != 2 ||
      ranges[1].lower > 1) {
    throw std::runtime_error("the input \"input_ids\" must accept any length from one token");
  }
  // A negative upper bound stands for no limit.
  if (ranges[1].upper < 0) return std::nullopt;
  return ranges[1].upper;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "<0xNN>": one byte of a scalar the vocabulary has no piece for.
bool isBytePiece(const std::string& piece) {
  // The length is tested first, which makes the indexes 3 and 4 valid.
  return piece.size() == 6 && piece.starts_with("<0x") && piece.back() == '>' && hexDigit(piece[3]) >= 0 &&
         hexDigit(piece[4]) >= 0;
}

// Holds no history: each respond() starts again from the instructions and a fresh model state. The
// loaded model may be null, which shows only when respond() is called.
class LocalSession : public LanguageModelSession {
 public:
  LocalSession(std::shared_ptr<const LocalLanguageModel::Loaded> loaded, std::string instructions)
      : loaded_(std::move(loaded)), instructions_(std::move(instructions)) {}

  void prewarm() override {
    // Encodes the instructions once; a second call, or one without a model, does nothing.
    if (!loaded_ || instructionTokens_) return;
    instructionTokens_ = encodeText(*loaded_->tokenizer, instructions_, loaded_->endToken);
  }

  // Instructions and prompt are tokenised separately, each starting a new word as a turn does.
  std::string respond(const std::string& prompt, const GenerationOptions& options) override {
    if (!loaded_) throw GenerationError(GenerationError::Case::assetsUnavailable, "the language model is not loaded");
    // Makes sure the instruction tokens exist before they are dereferenced below, whether or not
    // the caller prewarmed the session.
    prewarm();
    std::vector<std::int32_t> tokens(instructionTokens_->begin(), instructionTokens_->end());
    for (int id : encodeText(*loaded_->tokenizer, prompt, loaded_->endToken)) tokens.push_back(id);
    if (tokens.empty()) throw GenerationError(GenerationError::Case::decodingFailure, "the prompt holds no tokens");

    // Greedy decoding is the only sampling this layer offers.
    const int budget = options.maximumResponseTokens.value_or(std::numeric_limits<int>::max());
    const std::size_t promptSize = tokens.size();
    // A stateful model keeps what it has read (its key-value cache) in the state, so each
    // step feeds only the tokens it has not seen yet.
    std::shared_ptr<MLState> state;
    // The state belongs to this one answer. A model that declares no states gets the whole
    // sequence again at each step.
    if (!loaded_->model->description().states.empty()) state = loaded_->model->makeState();
    std::size_t seen = 0;
    std::vector<int> answer;
    // A budget of zero or less returns an empty answer without running the model.
    while (static_cast<int>(answer.size()) < budget) {
      const auto& limit = loaded_->contextSize;
      // Checked before each step, on prompt and answer together. With a limit of 8 and a prompt of
      // 6 tokens the model runs at lengths 6, 7 and 8. If the third run does not choose the end
      // token and the budget allows more, length 9 throws and the partial answer is lost.
      if (limit && static_cast<std::int64_t>(tokens.size()) > *limit) {
        throw GenerationError(GenerationError::Case::exceededContextWindowSize,
                              "the prompt of " + std::to_string(promptSize) + " tokens and " +
                                  std::to_string(answer.size()) + " answer tokens exceed the context of " +
                                  std::to_string(*limit) + " tokens");
      }
      const int next = nextToken(tokens, state.get(), seen);
      // The end token stops the loop before it is stored, so it never reaches the decoded text.
      if (next == loaded_->endToken) break;
      answer.push_back(next);
      tokens.push_back(next);
    }
    return decodePieces(*loaded_->tokenizer, answer);
  }

 private:
  // Runs the model once and returns the id with the highest score. With a state, a prompt of 6
  // tokens is fed as 6, then 1, then 1; without one, as 6, 7, 8.
  int nextToken(const std::vector<std::int32_t>& tokens, MLState* state, std::size_t& seen) const {
    const std::size_t first = state ? seen : 0;
    const auto count = static_cast<std::int64_t>(tokens.size() - first);
    auto input = MLMultiArray::make({1, count}, MLMultiArrayDataType::int32);
    std::copy(tokens.begin() + static_cast<std::ptrdiff_t>(first), tokens.end(), input->int32Pointer());
    std::shared_ptr<MLMultiArray> logits;
    try {
      const MLDictionaryFeatureProvider features({{kInputName, input}});
      const auto output = state ? loaded_->model->prediction(features, *state) : loaded_->model->prediction(features);
      // Moved forward only after the prediction has succeeded, so the count matches what the state
      // has read.
      seen = tokens.size();
      logits = output->multiArray(kOutputName);
    } catch (const std::exception& error) {
      throw GenerationError(GenerationError::Case::decodingFailure, error.what());
    }
    if (!logits || logits->shape().empty() || logits->shape().back() <= 0) {
      throw GenerationError(GenerationError::Case::decodingFailure, "the model gave no scores");
    }
    // The last row holds the scores of the token after the last position.
    const auto vocabulary = static_cast<std::size_t>(logits->shape().back());
    // For scores shaped [1, 5, 1000] the count is 5000 and the last row starts at 4000.
    const std::size_t lastRow = logits->count() - vocabulary;
    std::optional<std::size_t> best;
    float bestScore = 0;
    for (std::size_t i = 0; i < vocabulary; ++i) {
      const float score = logits->floatAt(lastRow + i);
      // NaN compares false with everything, so a NaN taken as the first best score would never be
      // replaced.
      if (std::isnan(score)) continue;
      // best starts empty rather than relying on bestScore = 0, since all scores may be negative.
      // The strict comparison gives a tie to the lower id.
      if (!best || score > bestScore) {
        best = i;
        bestScore = score;
      }
    }
    if (!best) throw GenerationError(GenerationError::Case::decodingFailure, "the model gave no usable scores");
    // The model's score row may be longer than the tokenizer's list. decodePieces() would silently
    // skip such an id, so it is reported here.
    if (*best >= loaded_->tokenizer->pieces().size()) {
      throw GenerationError(GenerationError::Case::decodingFailure,
                            "the model chose token " + std::to_string(*best) + ", beyond the tokenizer's " +
                                std::to_string(loaded_->tokenizer->pieces().size()) + " pieces");
    }
    return static_cast<int>(*best);
  }

  std::shared_ptr<const LocalLanguageModel::Loaded> loaded_;
  std::string instructions_;
  // Empty until the first encoding; a present but empty vector means that the instructions gave no
  // tokens.
  std::optional<std::vector<int>> instructionTokens_;
};

}  // namespace

// Turns text into ids without losing characters the vocabulary lacks, as far as it has byte pieces
// for them. If "€" has no piece, "a€b" splits into three runs: "a" is encoded as usual, "€"
// becomes <0xE2> <0x82> <0xAC>, and "b" follows without a word-start blank.
std::vector<int> encodeText(const SentencePieceTokenizer& tokenizer, std::string_view text,
                            std::optional<int> endToken) {
  static constexpr std::string_view kBlank = "\xE2\x96\x81";
  // The vocabulary spells a space as the blank mark, so a plain space is looked up under that
  // spelling.
  const auto pieceOf = [&](std::string_view scalar) { return pieceId(tokenizer, scalar == " " ? kBlank : scalar); };
  const auto appendBytes = [&](std::vector<int>& ids, std::string_view part) {
    for (unsigned char byte : part) {
      char name[8];
      std::snprintf(name, sizeof name, "<0x%02X>", byte);
      // A byte whose piece is missing from the vocabulary is dropped.
      if (auto id = pieceId(tokenizer, name)) ids.push_back(*id);
    }
  };
  const auto appendScalars = [&](std::vector<int>& ids, std::string_view part) {
    const auto* partBytes = reinterpret_cast<const uint8_t*>(part.data());
    const auto partLength = static_cast<int32_t>(part.size());
    for (int32_t i = 0; i < partLength;) {
      const int32_t start = i;
      UChar32 c;
      // U8_NEXT moves i past the scalar and makes c negative for ill-formed input, which then goes
      // out as bytes.
      U8_NEXT(partBytes, i, partLength, c);
      const std::string_view scalar = part.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
      if (auto id = c >= 0 ? pieceId(tokenizer, scalar) : std::nullopt) {
        ids.push_back(*id);
      } else {
        appendBytes(ids, scalar);
      }
    }
  };
  // The reader keeps no piece types, so control and byte pieces look like text to encode().
  const auto reserved = [&](int id) {
    const std::string& piece = tokenizer.pieces()[static_cast<std::size_t>(id)].piece;
    // Without this, text that merely spells the end piece would become the real end token, and a
    // typed "<0x41>" would decode as "A". encodePart() spells such pieces out scalar by scalar
    // instead.
    return id == endToken || isBytePiece(piece);
  };
  const auto encodePart = [&](std::string_view part) {
    std::vector<int> ids;
    for (int id : tokenizer.encode(part)) {
      if (reserved(id)) {
        appendScalars(ids, tokenizer.pieces()[static_cast<std::size_t>(id)].piece);
      } else {
        ids.push_back(id);
      }
    }
    return ids;
  };

  // Runs of scalars that have pieces, and single scalars (or stray bytes) that do not.
  struct Run {
    std::size_t begin;
    std::size_t end;
    bool covered;
  };
  std::vector<Run> runs;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    const auto begin = static_cast<std::size_t>(start);
    const auto end = static_cast<std::size_t>(i);
    const bool covered = c >= 0 && pieceOf(text.substr(begin, end - begin)).has_value();
    // Only neighbouring covered scalars are merged. Keeping them in one run lets encode() choose
    // pieces longer than a single scalar.
    if (covered && !runs.empty() && runs.back().covered) {
      runs.back().end = end;
    } else {
      runs.push_back({begin, end, covered});
    }
  }
  // Empty text and text with a piece for every scalar need no splitting and go to the tokenizer
  // whole.
  if (runs.size() <= 1 && (runs.empty() || runs.front().covered)) return encodePart(text);

  std::vector<int> ids;
  // A covered first run gets its blank from encode(); a first run made of bytes never passes
  // through it.
  if (!runs.front().covered) {
    if (auto blank = pieceId(tokenizer, kBlank)) ids.push_back(*blank);  // the leading blank encode() adds
  }
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const Run& run = runs[r];
    const std::string_view part = text.substr(run.begin, run.end - run.begin);
    if (!run.covered) {
      appendBytes(ids, part);
      continue;
    }
    std::vector<int> partIds = encodePart(part);
    std::size_t from = 0;
    // Run 0 keeps its blank because it does start the text.
    if (r > 0 && !partIds.empty()) {
      // Mid-text runs start no word: respell the first piece without the blank encode() added.
      const std::string& first = tokenizer.pieces()[static_cast<std::size_t>(partIds[0])].piece;
      if (first.starts_with(kBlank)) {
        from = 1;
        // A first piece of blank plus "wor" is replaced by the pieces for "w", "o" and "r", and
        // the remaining ids are kept. A piece that is only the blank leaves nothing to add.
        appendScalars(ids, std::string_view(first).substr(kBlank.size()));
      }
    }
    ids.insert(ids.end(), partIds.begin() + static_cast<std::ptrdiff_t>(from), partIds.end());
  }
  return ids;
}

// Reverses encodeText(): blank marks become spaces and byte pieces become their bytes. Ids outside
// the vocabulary are skipped.
std::string decodePieces(const SentencePieceTokenizer& tokenizer, const std::vector<int>& ids) {
  static constexpr std::string_view kBlank = "\xE2\x96\x81";
  std::string text;
  for (int id : ids) {
    if (id < 0 || static_cast<std::size_t>(id) >= tokenizer.pieces().size()) continue;
    const std::string& piece = tokenizer.pieces()[static_cast<std::size_t>(id)].piece;
    if (isBytePiece(piece)) {
      // For "<0xE2>" the digits give 14 * 16 + 2 = 226, the byte 0xE2.
      text.push_back(static_cast<char>(hexDigit(piece[3]) * 16 + hexDigit(piece[4])));
      continue;
    }
    for (std::size_t i = 0; i < piece.size();) {
      if (piece.compare(i, kBlank.size(), kBlank) == 0) {
        text.push_back(' ');
        i += kBlank.size();
      } else {
        text.push_back(piece[i++]);
      }
    }
  }
  // UTF-8 is checked on the joined text, since the bytes of one scalar are spread over several
  // pieces and are not valid one by one.
  return validUtf8(text);
}

// An empty function falls back to the environment variable.
LocalLanguageModel::LocalLanguageModel(std::function<std::optional<std::string>()> setting)
    : setting_(setting ? std::move(setting) : environmentSetting) {}

// Builds a new object and throws on the first problem, so a half-loaded model never reaches the
// caller.
std::shared_ptr<const LocalLanguageModel::Loaded> LocalLanguageModel::load(const fs::path& folder) {
  auto loaded = std::make_shared<Loaded>();
  loaded->folder = folder;

  // With exceptions turned off, broken JSON parses to a discarded value, which the is_object()
  // test below refuses.
  const nlohmann::json configuration =
      nlohmann::json::parse(readFile(folder / kLanguageModelConfiguration), nullptr, false);
  if (!configuration.is_object()) throw std::runtime_error("config.json is not a JSON object");
  const auto languages = configuration.find("languages");
  if (languages == configuration.end() || !languages->is_array()) {
    throw std::runtime_error("config.json lacks a \"languages\" list");
  }
  for (const auto& language : *languages) {
    if (!language.is_string()) throw std::runtime_error("config.json lists a language that is not a string");
    loaded->languages.push_back(language.get<std::string>());
  }
  const auto endToken = configuration.find("eos_token");
  if (endToken == configuration.end() || !endToken->is_string()) {
    throw std::runtime_error("config.json lacks an \"eos_token\" piece");
  }

  const std::string tokenizerBytes = readFile(folder / kLanguageModelTokenizer);
  loaded->tokenizer = std::make_unique<SentencePieceTokenizer>(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(tokenizerBytes.data()), tokenizerBytes.size()));
  // The configuration names the end token by its spelling, so the tokenizer must be read before
  // the id can be found.
  const auto endId = pieceId(*loaded->tokenizer, endToken->get<std::string>());
  if (!endId) throw std::runtime_error("the tokenizer has no piece " + endToken->get<std::string>());
  loaded->endToken = *endId;

  // The model comes last, so a faulty configuration or tokenizer is reported without loading it.
  loaded->model = MLModel::load(folder / kLanguageModelBundle);
  const auto& description = loaded->model->description();
  const auto* input = description.input(kInputName);
  // These tests also protect contextSizeOf(), which dereferences the constraint unchecked.
  if (input == nullptr || !input->multiArrayConstraint ||
      input->multiArrayConstraint->dataType != MLMultiArrayDataType::int32 ||
      input->multiArrayConstraint->shape.size() != 2) {
    throw std::runtime_error("the model lacks the int32 [1, tokens] input \"input_ids\"");
  }
  const auto* output = description.output(kOutputName);
  if (output == nullptr || output->type != MLFeatureType::multiArray) {
    throw std::runtime_error("the model lacks the output \"logits\"");
  }
  loaded->contextSize = contextSizeOf(*input);
  return loaded;
}

ModelAvailability LocalLanguageModel::availability() {
  // The setting is read again on each call, so a changed folder takes effect without a restart.
  const std::optional<std::string> folderSetting = setting_();
  if (!folderSetting || folderSetting->empty()) return {UnavailableReason::appleIntelligenceNotEnabled};
  const fs::path folder(*folderSetting);
  // Checked even when the model is already in memory: if a file disappears, the answer is "not
  // ready", though loaded_ is kept.
  if (!isComplete(folder)) return {UnavailableReason::modelNotReady};
  // The folder path alone decides, so files replaced under the same path are not read again.
  if (loaded_ && loaded_->folder == folder) return {};
  try {
    // If load() throws, the assignment does not happen and a model loaded earlier stays in
    // loaded_.
    loaded_ = load(folder);
  } catch (const std::exception&) {
    // Tried again on the next request: the folder may still be changing.
    return {UnavailableReason::other};
  }
  return {};
}

std::vector<std::string> LocalLanguageModel::supportedLanguages() {
  // The list is empty until availability() has loaded a model.
  return loaded_ ? loaded_->languages : std::vector<std::string>{};
}

bool LocalLanguageModel::supportsLocale(const std::string& identifier) {
  if (!loaded_) return false;
  const std::string code = languageCode(identifier);
  // Without this test an unrecognised identifier would match a listed language whose code is empty
  // as well.
  if (code.empty()) return false;
  // Both sides are reduced by languageCode() before comparing, so the full identifiers need not be
  // equal.
  return std::any_of(loaded_->languages.begin(), loaded_->languages.end(),
                     [&](const std::string& language) { return languageCode(language) == code; });
}

std::unique_ptr<LanguageModelSession> LocalLanguageModel::makeSession(const std::string& instructions) {
  // loaded_ may still be null here; the session then throws assetsUnavailable from respond().
  return std::make_unique<LocalSession>(loaded_, instructions);
}

}  // namespace sonmark::modeltranslation
