#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ModelTranslationHelper/LanguageModel.h"
#include "ModelTranslationHelper/TextServices.h"

namespace sonmark::modeltranslation {

// The interpreter instructions of a language pair.
std::string instructionsText(const std::string& source, const std::string& target);

// The prompt for one phrase; an empty context adds no earlier-speech block.
std::string promptText(const std::string& target, const std::string& text, const std::string& context);

// Response tokens allowed for a phrase: twice its characters, within 64...2048.
int tokenBudget(const std::string& text);

// Strips one leading tag and one trailing closing tag, then surrounding whitespace.
std::string cleanAnswer(const std::string& answer);

// Talks to the language model: availability, languages, and translations on prepared sessions,
// one spare session per language pair. Used from one thread.
class Translator {
 public:
  explicit Translator(std::shared_ptr<LanguageModel> model);

  // (code, message) when the model cannot be used.
  std::optional<std::pair<std::string, std::string>> unavailable();
  // Sorted language codes, each once.
  std::vector<std::string> languages();
  bool supports(const std::string& identifier);
  std::unique_ptr<LanguageModelSession> makeSession(const std::string& source, const std::string& target);
  void prewarm(const std::string& source, const std::string& target);
  // Throws the model's error unchanged, after replacing the pair's spare session.
  std::string translate(const std::string& source, const std::string& target, const std::string& text,
                        const std::string& context);

  std::size_t spareCount() const { return spare_.size(); }

 private:
  std::shared_ptr<LanguageModel> model_;
  std::map<std::string, std::unique_ptr<LanguageModelSession>> spare_;
};

}  // namespace sonmark::modeltranslation
