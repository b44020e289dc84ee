#pragma once

#include <span>
#include <string>
#include <string_view>

namespace sonmark {

// Joins the transcripts of overlapping windows: the longest run of words at the start of the
// right transcript that repeats the end of the left one (exactly, else approximately) is dropped
// from the right. Words compare lower-cased with only letters, marks, digits, "-" and "'" kept.
namespace GranitePlusChunkMerge {

std::string mergeTranscriptChunks(std::span<const std::string> chunks);
std::string mergeTwo(std::string_view left, std::string_view right);

}  // namespace GranitePlusChunkMerge

}  // namespace sonmark
