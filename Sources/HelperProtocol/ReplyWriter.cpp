/*
 * Sends replies over a raw descriptor and turns JSON into single-line text; writeJsonLine() relies
 * on writeAll() for both of its writes.
 */
#include "HelperProtocol/ReplyWriter.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace sonmark::helper {

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written > 0) {
      // A pipe may take only part of the bytes, so the rest goes round again.
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Waits without a time limit until there is room; the next write reports any error.
      pollfd waiting{fd, POLLOUT, 0};
      ::poll(&waiting, 1, -1);
      continue;
    }
    return false;
  }
  return true;
}

bool writeJsonLine(int fd, std::string_view json) { return writeAll(fd, json) && writeAll(fd, "\n"); }

std::string compactJson(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string compactJson(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace sonmark::helper
