/*
 * Builds a tiny language model folder whose answers can be predicted exactly: a SentencePiece
 * tokenizer, a configuration and a module that upper-cases the tagged text. interpreterVocabulary
 * fixes the token ids by position, and both the tokenizer bytes and the constants written into the
 * module source come from it, so the two agree. The module gives logits for one next token per
 * call. The stateful form keeps earlier ids in its state instead of being handed them each time.
 */
#include "LanguageModelFixture.h"

// First: under clang, ATen's List.h needs IValue complete before another libtorch header includes it.
#include <ATen/core/ivalue.h>
#include <torch/script.h>

#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>

#include "ModelTranslationHelper/LocalLanguageModel.h"
#include "Sonmark/Platform/ModelRuntime/MLModel.h"
#include "Support/Fixtures/FixtureModels.h"

namespace sonmark::testing {

namespace fs = std::filesystem;

namespace {

// Seven bits per byte, lowest first, with the top bit set on each byte but the last: 300 becomes
// AC 02, and 0 a single zero byte.
void appendVarint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

void writeText(const fs::path& path, const std::string& bytes) {
  std::ofstream stream(path, std::ios::binary);
  stream << bytes;
  if (!stream) throw std::runtime_error("cannot write " + path.string());
}

// Takes ASCII text with one piece per character; the blank is looked up as U+2581, the mark
// SentencePiece uses for it. A character without a piece throws from at().
std::vector<std::int64_t> idsOf(const std::map<std::string, std::int64_t>& ids, const std::string& text) {
  std::vector<std::int64_t> out;
  for (char c : text) out.push_back(ids.at(c == ' ' ? "\xE2\x96\x81" : std::string(1, c)));
  return out;
}

std::map<std::string, std::int64_t> idsByPiece(const std::vector<SentencePieceEntry>& vocabulary) {
  std::map<std::string, std::int64_t> ids;
  for (std::size_t i = 0; i < vocabulary.size(); ++i) ids[vocabulary[i].piece] = static_cast<std::int64_t>(i);
  return ids;
}

torch::Tensor tensorOf(const std::vector<std::int64_t>& values) {
  return torch::tensor(at::ArrayRef<std::int64_t>(values), torch::kInt64);
}

// Tensor operations only, so that the model answers the same as an ML program, which cannot
// branch on values or slice to lengths read from them: `ids` holds `n` ids, then anything.
constexpr const char* kAnswer = R"(
def answer(self, ids: Tensor, n: Tensor) -> Tensor:
    positions = torch.arange(ids.size(0))
    counted = positions < n
    none = torch.full_like(positions, -1)
    opened = torch.where((ids == OPEN_ID) & counted, positions, none).max()
    closed = torch.where((ids == CLOSE_ID) & counted, positions, none).max()
    start = opened + 1
    body = closed - start
    produced = n - (closed + 1)
    prefix = self.prefix.size(0)
    suffix = self.suffix.size(0)
    from_prefix = self.prefix[torch.clamp(produced, 0, prefix - 1)]
    from_body = self.table[ids[torch.minimum(torch.clamp(start + produced - prefix, min=0), n - 1)]]
    from_suffix = self.suffix[torch.clamp(produced - prefix - body, 0, suffix - 1)]
    token = torch.where(produced < prefix, from_prefix, torch.where(produced < prefix + body, from_body, from_suffix))
    answering = (opened >= 0) & (body >= 0) & (produced < prefix + body + suffix)
    nxt = torch.where(answering, token, torch.full_like(token, EOS_ID))
    return (torch.arange(VOCAB_SIZE) == nxt).float().reshape(1, VOCAB_SIZE) * 10.0
)";

// Takes the whole sequence on each call, so the id count is simply the length of the row, found by
// summing ones and passed on as a one-element tensor.
constexpr const char* kForward = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    ids = inputs["input_ids"][0].long()
    return {"logits": self.answer(ids, torch.ones_like(ids).sum().reshape(1))}
)";

// The new ids go into the history from its length on.
constexpr const char* kStatefulForward = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    new = inputs["input_ids"][0].long()
    count = torch.ones_like(new).sum().reshape(1)
    kept = inputs["history"][0].long()
    start = inputs["length"].long()
    end = start + count
    positions = torch.arange(kept.size(0))
    placed = new[torch.minimum(torch.clamp(positions - start, min=0), count - 1)]
    history = torch.where((positions >= start) & (positions < end), placed, kept)
    return {"logits": self.answer(history, end), "history": history.int().unsqueeze(0), "length": end.int()}
)";

}  // namespace

// Writes protobuf wire format by hand. Each entry is a length-prefixed message in field 1 that
// holds the piece (0A, length, bytes), the score as a 32-bit float (15) and the type as a varint
// (18). The body is built first because its length has to precede it.
std::string sentencePieceModelBytes(const std::vector<SentencePieceEntry>& pieces) {
  std::string out;
  for (const auto& entry : pieces) {
    std::string body;
    body.push_back(0x0A);
    appendVarint(body, entry.piece.size());
    body += entry.piece;
    body.push_back(0x15);
    std::uint32_t bits;
    std::memcpy(&bits, &entry.score, sizeof bits);
    // Shifting out the bytes gives little-endian order on any host: -1.0 has the bits BF800000 and
    // is written 00 00 80 BF.
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
    body.push_back(0x18);
    appendVarint(body, static_cast<std::uint64_t>(entry.type));
    out.push_back(0x0A);
    appendVarint(out, body.size());
    out += body;
  }
  return out;
}

std::vector<SentencePieceEntry> interpreterVocabulary() {
  // Every piece costs the same, so the segmentation with the fewest pieces wins and the tags
  // stay whole. Control and byte pieces never win against text.
  std::vector<SentencePieceEntry> pieces{{"<unk>", -1000, 2}, {"<s>", -1000, 3}, {"</s>", -1000, 3}};
  // After the three leading pieces, byte value b has id 3 + b, so line feed as a byte is id 13,
  // while the text piece for it below is id 260.
  for (int byte = 0; byte < 256; ++byte) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", byte);
    pieces.push_back({name, -1000, 6});
  }
  pieces.push_back({"\xE2\x96\x81", -1, 1});
  pieces.push_back({"\n", -1, 1});
  for (char c = 0x21; c < 0x7F; ++c) pieces.push_back({std::string(1, c), -1, 1});
  pieces.push_back({"\xCC\x81", -1, 1});  // U+0301 combining acute accent
  pieces.push_back({"<transcript>", -1, 1});
  pieces.push_back({"</transcript>", -1, 1});
  return pieces;
}

// A false write flag only skips that part: a file left by an earlier call stays in place.
void writeInterpreterModelFolder(const fs::path& folder, const LanguageModelFolderOptions& options) {
  fs::create_directories(folder);
  const auto vocabulary = interpreterVocabulary();
  const auto ids = idsByPiece(vocabulary);

  if (options.writeTokenizer) {
    writeText(folder / modeltranslation::kLanguageModelTokenizer, sentencePieceModelBytes(vocabulary));
  }
  if (options.writeConfiguration) {
    std::string text = options.configurationText;
    if (text.empty()) {
      text = "{\"eos_token\": \"</s>\", \"languages\": [";
      for (std::size_t i = 0; i < options.languages.size(); ++i) {
        text += (i ? ", \"" : "\"") + options.languages[i] + "\"";
      }
      text += "]}";
    }
    writeText(folder / modeltranslation::kLanguageModelConfiguration, text);
  }
  if (!options.writeBundle) return;
  // A bundle from an earlier call is removed whole, so that no damaged or stale file of it
  // survives next to the new ones.
  fs::remove_all(folder / modeltranslation::kLanguageModelBundle);
  writeModelBundle(folder, interpreterModel(options));
}

FixtureModel interpreterModel(const LanguageModelFolderOptions& options) {
  const auto vocabulary = interpreterVocabulary();
  const auto ids = idsByPiece(vocabulary);

  // Each token answers with itself, except that a to z point to their capitals, 32 lower in ASCII.
  // Blanks, line feeds and punctuation pass through unchanged.
  std::vector<std::int64_t> table(vocabulary.size());
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<std::int64_t>(i);
  for (char c = 'a'; c <= 'z'; ++c) {
    table[static_cast<std::size_t>(ids.at(std::string(1, c)))] = ids.at(std::string(1, static_cast<char>(c - 32)));
  }

  FixtureModel model;
  model.name = fs::path(modeltranslation::kLanguageModelBundle).stem().string();
  // answer() picks the next token from the number of tokens after the last closing tag. The prefix
  // has 14 tokens and the suffix 15, so for a prompt that ends at the tag with the body "hi",
  // counts 0 to 13 give the prefix, 14 and 15 give H and I, 16 to 30 the suffix, and 31 the end
  // token.
  model.parameters = {{"table", tensorOf(table)},
                      {"prefix", tensorOf(idsOf(ids, "<translation>\n"))},
                      {"suffix", tensorOf(idsOf(ids, "\n</translation>"))}};
  model.source = std::string(kAnswer) + (options.stateful ? kStatefulForward : kForward);
  for (const auto& [name, value] : {std::pair<std::string, std::int64_t>{"OPEN_ID", ids.at("<transcript>")},
                                    {"CLOSE_ID", ids.at("</transcript>")},
                                    {"EOS_ID", ids.at("</s>")},
                                    {"VOCAB_SIZE", static_cast<std::int64_t>(vocabulary.size())}}) {
    // The names are replaced by numbers in the source text. The search can restart at the
    // beginning because digits never contain a name, so the loop ends.
    for (auto at = model.source.find(name); at != std::string::npos; at = model.source.find(name)) {
      model.source.replace(at, name.size(), std::to_string(value));
    }
  }

  MLModelDescription& description = model.description;
  MLFeatureDescription input;
  input.name = "input_ids";
  input.multiArrayConstraint = MLMultiArrayConstraint{};
  input.multiArrayConstraint->shape = {1, 1};
  input.multiArrayConstraint->dataType = MLMultiArrayDataType::int32;
  input.multiArrayConstraint->shapeConstraint.type = MLMultiArrayShapeConstraint::Type::range;
  input.multiArrayConstraint->shapeConstraint.sizeRangeForDimension = {{1, 1}, {1, options.contextSize}};
  description.inputs.push_back(input);
  MLFeatureDescription output;
  output.name = "logits";
  output.multiArrayConstraint = MLMultiArrayConstraint{};
  output.multiArrayConstraint->shape = {1, static_cast<std::int64_t>(vocabulary.size())};
  output.multiArrayConstraint->dataType = MLMultiArrayDataType::float32;
  description.outputs.push_back(output);
  // State names match the keys the stateful source reads and returns. With length 5, two new ids
  // land at positions 5 and 6 of history and length becomes 7.
  if (options.stateful) {
    const auto state = [](const char* name, std::vector<std::int64_t> shape) {
      MLFeatureDescription feature;
      feature.name = name;
      feature.type = MLFeatureType::state;
      feature.multiArrayConstraint = MLMultiArrayConstraint{};
      feature.multiArrayConstraint->shape = std::move(shape);
      feature.multiArrayConstraint->dataType = MLMultiArrayDataType::int32;
      return feature;
    };
    description.states.push_back(state("history", {1, options.contextSize}));
    description.states.push_back(state("length", {1}));
  }
  return model;
}

}  // namespace sonmark::testing
