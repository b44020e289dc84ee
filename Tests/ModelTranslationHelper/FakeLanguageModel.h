#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ModelTranslationHelper/LanguageModel.h"
#include "ModelTranslationHelper/TextServices.h"

namespace sonmark::testing {

// An error whose description is whatever the test chooses, as a backend's error would read.
class FakeBackendError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Records what the translator asks of the model and answers from a script.
class FakeLanguageModel : public modeltranslation::LanguageModel {
 public:
  struct SessionRecord {
    int number = 0;
    std::string instructions;
    bool prewarmed = false;
    std::vector<std::string> prompts;
    std::vector<modeltranslation::GenerationOptions> options;
  };

  modeltranslation::ModelAvailability availabilityValue;
  std::vector<std::string> languages{"en", "de"};
  // Answers a prompt; throws to fail it. By default echoes the prompt.
  std::function<std::string(const std::string& prompt)> answer = [](const std::string& prompt) { return prompt; };
  std::vector<std::shared_ptr<SessionRecord>> sessions;
  // The number of the session each respond() ran on.
  std::vector<int> respondedOn;

  modeltranslation::ModelAvailability availability() override { return availabilityValue; }
  std::vector<std::string> supportedLanguages() override { return languages; }
  bool supportsLocale(const std::string& identifier) override {
    const std::string code = modeltranslation::languageCode(identifier);
    for (const auto& language : languages) {
      if (!code.empty() && modeltranslation::languageCode(language) == code) return true;
    }
    return false;
  }

  std::unique_ptr<modeltranslation::LanguageModelSession> makeSession(const std::string& instructions) override {
    auto record = std::make_shared<SessionRecord>();
    record->number = static_cast<int>(sessions.size()) + 1;
    record->instructions = instructions;
    sessions.push_back(record);
    return std::make_unique<Session>(*this, record);
  }

 private:
  class Session : public modeltranslation::LanguageModelSession {
   public:
    Session(FakeLanguageModel& model, std::shared_ptr<SessionRecord> record)
        : model_(model), record_(std::move(record)) {}
    void prewarm() override { record_->prewarmed = true; }
    std::string respond(const std::string& prompt, const modeltranslation::GenerationOptions& options) override {
      record_->prompts.push_back(prompt);
      record_->options.push_back(options);
      model_.respondedOn.push_back(record_->number);
      return model_.answer(prompt);
    }

   private:
    FakeLanguageModel& model_;
    std::shared_ptr<SessionRecord> record_;
  };
};

}  // namespace sonmark::testing
