#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sonmark::worker {

// The worker's own failures; none of them is ever described to the host.
enum class WorkerError { invalidArgument, truncatedInput, invalidAudioLength };

class WorkerException : public std::runtime_error {
 public:
  explicit WorkerException(WorkerError error);
  WorkerError error() const { return error_; }

 private:
  WorkerError error_;
};

struct Reply {
  std::string type;
  std::optional<std::string> text;
};

inline constexpr std::uint32_t kMaxFrameBytes = 960000;
inline constexpr std::size_t kMinimumSamples = 16000;

// "quenta-coreml " + compact JSON + line feed.
std::string encodeReplyLine(const Reply& reply);
// Writes the whole reply line with one write request (continued only after a partial write).
void send(int fd, const Reply& reply);

// Reads exactly n bytes. End of input before the first byte gives nullopt when allowed;
// anywhere else it is truncatedInput. Read errors are thrown as system errors.
std::optional<std::vector<std::uint8_t>> readExactly(int fd, std::size_t n, bool allowEOF);

// Checks a little-endian length word; throws invalidAudioLength outside 1...960000 or when
// not a multiple of 4.
std::uint32_t validatedFrameLength(const std::uint8_t bytes[4]);

// Samples of one payload, padded with zeros to one second.
std::vector<float> samplesFromPayload(const std::vector<std::uint8_t>& payload);

// Removes every exact "<unk>" and nothing else.
std::string removeUnknownMarks(std::string text);

}  // namespace sonmark::worker
