#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Support/Fixtures/FixtureModels.h"

namespace sonmark::testing {

// SentencePiece model bytes: pieces with their scores and types, as the trainer writes them.
struct SentencePieceEntry {
  std::string piece;
  float score = 0.0f;
  int type = 1;  // 1 normal, 2 unknown, 3 control, 6 byte
};
std::string sentencePieceModelBytes(const std::vector<SentencePieceEntry>& pieces);

// The byte-level vocabulary of the tiny interpreter model: control pieces, one byte piece per
// byte value, a piece per printable ASCII character, blank, line feed, the combining acute
// accent, and one piece each for "<transcript>" and "</transcript>".
std::vector<SentencePieceEntry> interpreterVocabulary();

struct LanguageModelFolderOptions {
  std::vector<std::string> languages{"de", "en-GB", "en-US", "fr", "ja"};
  std::int64_t contextSize = 1024;
  // Keeps the tokens read so far in its state and takes only new tokens, as a model with a
  // key-value cache does.
  bool stateful = false;
  bool writeBundle = true;
  bool writeTokenizer = true;
  bool writeConfiguration = true;
  std::string configurationText;  // replaces the generated config.json when not empty
};

// A model folder whose model answers the text between the last "<transcript>" and
// "</transcript>" upper-cased, wrapped as "<translation>\n...\n</translation>", then the end token.
void writeInterpreterModelFolder(const std::filesystem::path& folder,
                                 const LanguageModelFolderOptions& options = {});
// The folder's model alone, "LanguageModel".
FixtureModel interpreterModel(const LanguageModelFolderOptions& options = {});

}  // namespace sonmark::testing
