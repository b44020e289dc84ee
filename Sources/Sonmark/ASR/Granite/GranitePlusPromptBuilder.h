#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sonmark {

// What the Granite Plus language model is asked to write.
class GranitePlusTask {
 public:
  enum Value {
    // Plain transcription.
    asr,
    // Transcription with an end-time mark "[T:cs]" after each word.
    timestamp,
  };

  constexpr GranitePlusTask(Value value) : value_(value) {}  // NOLINT: cases convert implicitly
  constexpr operator Value() const { return value_; }

  // Exactly "asr" or "timestamp".
  static std::optional<GranitePlusTask> fromRawValue(std::string_view rawValue);
  const char* rawValue() const { return value_ == asr ? "asr" : "timestamp"; }

 private:
  Value value_;
};

// The chat prompt of the Granite Plus language model: a system turn, a user turn holding one
// "<|audio|>" placeholder per audio embedding row and the task's instruction, and the opening of
// the assistant turn. 333 + 9·n characters for asr, 421 + 9·n for timestamp.
namespace GranitePlusPromptBuilder {

std::string prompt(GranitePlusTask task, int64_t audioTokenCount);

}  // namespace GranitePlusPromptBuilder

}  // namespace sonmark
