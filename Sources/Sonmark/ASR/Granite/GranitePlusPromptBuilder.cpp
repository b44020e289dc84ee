/*
 * Builds the prompt text by appending fixed pieces in the order system turn, user turn, opening of
 * the assistant turn, and maps task names to tasks. The text ends right after the assistant
 * header, with no end mark, so that the model continues from there.
 */
#include "Sonmark/ASR/Granite/GranitePlusPromptBuilder.h"

#include <algorithm>

namespace sonmark {

// The match is case-sensitive, and the accepted names are the ones rawValue returns.
std::optional<GranitePlusTask> GranitePlusTask::fromRawValue(std::string_view rawValue) {
  if (rawValue == "asr") return GranitePlusTask(asr);
  if (rawValue == "timestamp") return GranitePlusTask(timestamp);
  return std::nullopt;
}

namespace GranitePlusPromptBuilder {

namespace {

constexpr std::string_view kSystemHeader = "<|start_of_role|>system<|end_of_role|>";
constexpr std::string_view kSystemText =
    "Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\nYou are Granite, developed by IBM. You are "
    "a helpful AI assistant";
constexpr std::string_view kTurnEnd = "<|end_of_text|>\n";
constexpr std::string_view kUserHeader = "<|start_of_role|>user<|end_of_role|>";
constexpr std::string_view kAudioPlaceholder = "<|audio|>";
constexpr std::string_view kAsrInstruction = " can you transcribe the speech into a written format?";
constexpr std::string_view kTimestampInstruction =
    " Timestamps: Transcribe the speech. After each word, "
    "add a timestamp tag showing the end time in centiseconds, e.g. hello [T:45] world [T:82]";
constexpr std::string_view kAssistantHeader = "<|start_of_role|>assistant<|end_of_role|>";

}  // namespace

std::string prompt(GranitePlusTask task, int64_t audioTokenCount) {
  std::string text;
  text.append(kSystemHeader).append(kSystemText).append(kTurnEnd).append(kUserHeader);
  // The count has to equal the number of audio embedding rows; zero or a negative count adds no
  // placeholder.
  for (int64_t i = 0; i < audioTokenCount; ++i) text.append(kAudioPlaceholder);
  text.append(task == GranitePlusTask::asr ? kAsrInstruction : kTimestampInstruction);
  text.append(kTurnEnd).append(kAssistantHeader);
  return text;
}

}  // namespace GranitePlusPromptBuilder

}  // namespace sonmark
