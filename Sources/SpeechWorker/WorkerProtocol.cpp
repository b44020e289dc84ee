/*
 * Encodes and decodes what passes between the host and the worker: a frame is a four-byte length
 * and raw floats, a reply is one prefixed JSON line. A frame passes through readExactly,
 * validatedFrameLength, readExactly again and samplesFromPayload, in that order. Bad input is
 * thrown as WorkerException, a failed system call as std::system_error.
 */
#include "SpeechWorker/WorkerProtocol.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#include "HelperProtocol/ReplyWriter.h"

namespace sonmark::worker {
namespace {

const char* describe(WorkerError error) {
  switch (error) {
    case WorkerError::invalidArgument: return "invalidArgument";
    case WorkerError::truncatedInput: return "truncatedInput";
    case WorkerError::invalidAudioLength: return "invalidAudioLength";
  }
  return "WorkerError";
}

}  // namespace

WorkerException::WorkerException(WorkerError error)
    : std::runtime_error(describe(error)), error_(error) {}

std::string encodeReplyLine(const Reply& reply) {
  nlohmann::json object = nlohmann::json::object();
  object["type"] = reply.type;
  if (reply.text) object["text"] = *reply.text;
  // Transcripts come from the vocabulary, but a bad byte must never cost the reply.
  return "quenta-coreml " + helper::compactJson(object) + "\n";
}

void send(int fd, const Reply& reply) {
  if (!helper::writeAll(fd, encodeReplyLine(reply))) {
    throw std::system_error(errno, std::generic_category(), "write");
  }
}

std::optional<std::vector<std::uint8_t>> readExactly(int fd, std::size_t n, bool allowEOF) {
  std::vector<std::uint8_t> data(n);
  std::size_t collected = 0;
  while (collected < n) {
    // A pipe may hand over fewer bytes than asked, so each pass continues behind those already
    // collected.
    const ssize_t got = ::read(fd, data.data() + collected, n - collected);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "read");
    }
    if (got == 0) {
      if (collected == 0 && allowEOF) return std::nullopt;
      throw WorkerException(WorkerError::truncatedInput);
    }
    collected += static_cast<std::size_t>(got);
  }
  return data;
}

std::uint32_t validatedFrameLength(const std::uint8_t bytes[4]) {
  // The bytes 00 7D 00 00 give 32000, a valid length of 8000 floats. The casts come before the
  // shifts so that a high top byte is not shifted into the sign of an int.
  const std::uint32_t length = static_cast<std::uint32_t>(bytes[0]) |
                               static_cast<std::uint32_t>(bytes[1]) << 8 |
                               static_cast<std::uint32_t>(bytes[2]) << 16 |
                               static_cast<std::uint32_t>(bytes[3]) << 24;
  if (length < 1 || length > kMaxFrameBytes || length % 4 != 0) {
    throw WorkerException(WorkerError::invalidAudioLength);
  }
  return length;
}

std::vector<float> samplesFromPayload(const std::vector<std::uint8_t>& payload) {
  static_assert(std::endian::native == std::endian::little, "frames carry little-endian floats");
  // A payload of 32000 bytes fills the first 8000 of 16000 samples and the rest stay zero; one of
  // 960000 bytes gives 240000 samples without padding.
  std::vector<float> samples(std::max(payload.size() / 4, kMinimumSamples), 0.0f);
  std::memcpy(samples.data(), payload.data(), payload.size() / 4 * 4);
  return samples;
}

std::string removeUnknownMarks(std::string text) {
  static constexpr std::string_view mark = "<unk>";
  std::string result;
  result.reserve(text.size());
  std::size_t start = 0;
  // For "a<unk>b" the mark is found at 1, so "a" is copied and start moves to 6; the append after
  // the loop adds "b".
  for (std::size_t found; (found = text.find(mark, start)) != std::string::npos;
       start = found + mark.size()) {
    result.append(text, start, found - start);
  }
  result.append(text, start, std::string::npos);
  return result;
}

}  // namespace sonmark::worker
