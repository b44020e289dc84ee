/*
 * Serves a directory tree over HTTP on the loopback address in the manner of a model hub, with
 * switches that make it misbehave on demand. Each request first passes preRoute, which logs it and
 * may answer with a scripted failure or a redirect; otherwise the folder listing or the file
 * handler answers from disk. Tests flip switches from their own thread while server threads read
 * them, so both sides take one mutex, and the handlers copy what they need and let go before slow
 * work. Shutdown sets a flag that paused and generated transfers check, so destroying the hub
 * doesn't wait for them to finish.
 */
#include "Support/Hub/FakeHub.h"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <map>
#include <chrono>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Sonmark/Platform/Sha256.h"
#include "Support/TestEnvironment.h"

namespace sonmark::testing {
namespace fs = std::filesystem;

namespace {

// An empty pathFragment matches any path. A positive remaining counts down and the rule is dropped
// at zero; a rule created with zero or less stays until clearFailures().
struct FailureRule {
  int status;
  std::string pathFragment;
  int remaining;
  std::string body;
  std::string contentType;
};

// A file that can't be opened reads as an empty string, not as an error.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The kinds a repository's attributes put in large-file storage by default.
bool isLargeFile(std::string_view path) {
  // The match is case-sensitive and looks at the end of the path only. The length test comes first
  // because the subtraction is unsigned and would wrap for a path shorter than the suffix.
  for (std::string_view suffix : {".bin", ".onnx", ".safetensors", ".mlmodel", ".pt"}) {
    if (path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix) return true;
  }
  return false;
}

// Looks for ".." as a whole path segment: "a/../b" and "a/.." match, while "a..b/c" does not.
bool hasDotDot(std::string_view path) {
  return path == ".." || path.find("../") == 0 || path.find("/../") != std::string_view::npos ||
         (path.size() >= 3 && path.substr(path.size() - 3) == "/..");
}

}  // namespace

// Handlers hold a raw pointer to this object, so it must outlive the server thread; the destructor
// of FakeHub joins that thread first. root and port are set before the thread starts and don't
// change afterwards, so they are read without the mutex.
struct FakeHub::Impl {
  // Set only when the caller gave no root. As the first member it is destroyed last, after the
  // server that reads from it.
  std::unique_ptr<TemporaryDirectory> ownedRoot;
  fs::path root;
  httplib::Server server;
  std::thread thread;
  int port = 0;

  // Guards the members declared below it. Code that holds it must not call pause() or
  // stoppingNow(), which lock it themselves.
  mutable std::mutex mutex;
  std::condition_variable stopCondition;
  bool stopping = false;
  std::vector<Request> log;
  std::vector<FailureRule> failures;
  bool htmlListings = false;
  bool listingNotArray = false;
  bool omitSizes = false;
  bool chunked = false;
  // Zero means the file is not split, and then slowDelay has no effect.
  std::size_t slowChunkBytes = 0;
  std::chrono::milliseconds slowDelay{0};
  std::chrono::milliseconds firstByteDelay{0};
  std::map<std::string, nlohmann::json> extraEntries;  // "<repo>|<folder>" -> array
  std::optional<std::string> redirectBase;
  // Empty means bodies are sent whole; a value of 0 is different and cuts them to nothing.
  std::optional<std::size_t> shortBodies;
  int phantomFolders = 0;
  std::size_t listingPadding = 0;
  bool paddingLength = false;
  // Above zero, every file request gets a generated body of this size, whether or not the file
  // exists.
  std::size_t endlessFileBytes = 0;
  bool endlessLength = false;

  // Sleeps unless the hub is being stopped; false once it is.
  bool pause(std::chrono::milliseconds delay) {
    // The wait releases the mutex, so other requests and setters go on meanwhile. It returns early
    // when the destructor sets stopping and notifies.
    std::unique_lock lock(mutex);
    return !stopCondition.wait_for(lock, delay, [&] { return stopping; });
  }

  // Runs before route matching, so requests for unknown paths are logged too, as are those that
  // end in a failure or a redirect. A matching failure rule wins over a redirect.
  httplib::Server::HandlerResponse preRoute(const httplib::Request& request,
                                            httplib::Response& response) {
    std::lock_guard lock(mutex);
    Request entry{request.method, request.path, request.target, std::nullopt};
    // The field stays empty when the header is absent, which lets a test tell that from a header
    // with an empty value.
    if (request.has_header("Authorization")) {
      entry.authorization = request.get_header_value("Authorization");
    }
    log.push_back(std::move(entry));
    // Rules are tried in the order they were added, and the first match answers.
    for (auto it = failures.begin(); it != failures.end(); ++it) {
      if (!it->pathFragment.empty() && request.path.find(it->pathFragment) == std::string::npos) {
        continue;
      }
      response.status = it->status;
      response.set_content(it->body, it->contentType.c_str());
      // Erasing comes last because the response is filled from the rule, and returning at once
      // keeps the dead iterator from being used.
      if (it->remaining > 0 && --it->remaining == 0) failures.erase(it);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (redirectBase && request.path.find("/resolve/main/") != std::string::npos) {
      // Appends target rather than path, so the query string survives the redirect.
      response.set_redirect(*redirectBase + request.target);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  void listing(const httplib::Request& request, httplib::Response& response) {
    const std::string repoId = request.matches[1].str() + "/" + request.matches[2].str();
    // The third group is optional and starts with a slash: "/a/b" becomes "a/b", and a
    // repository's top level becomes "". The keys of extraEntries use this same form.
    std::string folder = request.matches[3].matched ? request.matches[3].str() : "";
    if (!folder.empty() && folder.front() == '/') folder.erase(0, 1);
    std::unique_lock lock(mutex);
    // Sent with a success status, so only the content type and the body show that it isn't a
    // listing.
    if (htmlListings) {
      response.set_content("<!DOCTYPE html>\n<html><head><title>429</title></head><body>Too many "
                           "requests</body></html>",
                           "text/html");
      return;
    }
    if (listingNotArray) {
      response.set_content(R"({"error":"not a listing"})", "application/json");
      return;
    }
    const bool withSizes = !omitSizes;
    nlohmann::json extra = nlohmann::json::array();
    if (auto it = extraEntries.find(repoId + "|" + folder); it != extraEntries.end()) {
      extra = it->second;
    }
    // Listing "a" with a count of 2 adds "a/d0" and "a/d1". Those folders aren't on disk, yet
    // listing them adds "a/d0/d0" and so on, so a client that follows them never reaches the
    // bottom.
    for (int i = 0; i < phantomFolders; ++i) {
      std::string path = folder.empty() ? folder : folder + "/";
      path += 'd';
      path += std::to_string(i);
      extra.push_back({{"path", std::move(path)}, {"type", "directory"}, {"size", 0}});
    }
    const std::size_t padding = listingPadding;
    const bool declaredLength = paddingLength;
    // Reading and hashing every file below can take a while; releasing the lock lets other
    // requests and the setters proceed.
    lock.unlock();

    const fs::path base = root / repoId;
    const fs::path dir = folder.empty() ? base : base / folder;
    std::error_code error;
    if (hasDotDot(folder) || !fs::is_directory(dir, error)) {
      // A folder missing on disk is still listed when a test has given it entries of its own.
      if (extra.empty()) {
        response.status = 404;
        response.set_content(R"({"error":"Entry not found"})", "application/json");
        return;
      }
    }
    std::vector<fs::directory_entry> children;
    if (fs::is_directory(dir, error)) {
      for (const auto& child : fs::directory_iterator(dir)) children.push_back(child);
    }
    // Directory iteration has no defined order, so sorting keeps listings repeatable.
    std::sort(children.begin(), children.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    // Entries in the hub's own form: a folder's object id is all zeros, a file's is 40 hex digits,
    // and a file kept in large-file storage also names its SHA-256 and its pointer's size.
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& child : children) {
      // Paths are relative to the repository, not to the listed folder: listing "sub" yields
      // "sub/a.bin".
      const std::string path = fs::relative(child.path(), base).generic_string();
      nlohmann::json entry;
      if (child.is_directory()) {
        entry = {{"type", "directory"}, {"oid", std::string(40, '0')}};
        if (withSizes) entry["size"] = 0;
      } else {
        const std::string contents = readFile(child.path());
        const std::string digest = Sha256::hex(Sha256::digest(contents));
        entry = {{"type", "file"}, {"oid", digest.substr(0, 40)}};
        // Omitting sizes drops this field only; the size inside "lfs" below is still sent.
        if (withSizes) entry["size"] = static_cast<std::int64_t>(contents.size());
        if (isLargeFile(path)) {
          entry["lfs"] = {{"oid", digest}, {"size", contents.size()}, {"pointerSize", 133}};
        }
      }
      entry["path"] = path;
      entries.push_back(std::move(entry));
    }
    // Added entries follow the sorted ones exactly as given, so they may repeat a path or lack
    // fields.
    for (const auto& entry : extra) entries.push_back(entry);
    if (padding == 0) {
      response.set_content(entries.dump(), "application/json");
      return;
    }
    // White space made while it goes out: a listing of any size costs the hub nothing.
    auto text = std::make_shared<std::string>(entries.dump());
    // The server calls this with a growing offset after listing() has returned, hence the shared
    // text and the copied padding. With 3 MiB of padding it sends three 1 MiB blocks of blanks,
    // then the JSON from offset 3 MiB on. Blanks before a JSON value are legal, so the listing
    // still parses.
    auto provide = [this, text, padding](std::size_t offset, httplib::DataSink& sink) {
      static const std::string blanks(1 << 20, ' ');
      if (offset < padding) return sink.write(blanks.data(), std::min(blanks.size(), padding - offset));
      if (offset < padding + text->size()) return sink.write(text->data() + (offset - padding), text->size() - (offset - padding));
      return !stoppingNow();
    };
    // With a declared length a client can see the size before reading; in chunked form it learns
    // the size only as data arrives.
    if (declaredLength) {
      response.set_content_provider(padding + text->size(), "application/json",
                                    [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                      return provide(offset, sink);
                                    });
    } else {
      response.set_chunked_content_provider("application/json",
                                            [provide, total = padding + text->size()](std::size_t offset,
                                                                                     httplib::DataSink& sink) {
                                              if (offset >= total) {
                                                sink.done();
                                                return true;
                                              }
                                              return provide(offset, sink);
                                            });
    }
  }

  bool stoppingNow() {
    std::lock_guard lock(mutex);
    return stopping;
  }

  // A body of `total` bytes of 'x' that costs the hub nothing to make; it ends early when the
  // client goes away or the hub stops.
  void sendGenerated(httplib::Response& response, std::size_t total, bool declaredLength, const char* contentType) {
    // Sends blocks of at most 1 MiB, so 2.5 MiB goes out as 1, 1 and 0.5. The offset test also
    // keeps total - offset from wrapping, and returning false makes the server abandon the
    // transfer.
    auto provide = [this, total](std::size_t offset, httplib::DataSink& sink) {
      static const std::string block(1 << 20, 'x');
      if (offset >= total || stoppingNow()) return false;
      return sink.write(block.data(), std::min(block.size(), total - offset));
    };
    if (declaredLength) {
      response.set_content_provider(total, contentType, [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        return provide(offset, sink);
      });
    } else {
      response.set_chunked_content_provider(contentType, [provide, total](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= total) {
          sink.done();
          return true;
        }
        return provide(offset, sink);
      });
    }
  }

  void file(const httplib::Request& request, httplib::Response& response) {
    const std::string repoId = request.matches[1].str() + "/" + request.matches[2].str();
    const std::string path = request.matches[3].str();
    {
      std::unique_lock lock(mutex);
      // Checked before the disk lookup, so even a path with no file behind it gets the generated
      // body.
      if (endlessFileBytes > 0) {
        const std::size_t total = endlessFileBytes;
        const bool declaredLength = endlessLength;
        lock.unlock();
        sendGenerated(response, total, declaredLength, "application/octet-stream");
        return;
      }
    }
    const fs::path file = root / repoId / path;
    std::error_code error;
    if (hasDotDot(path) || !fs::is_regular_file(file, error)) {
      response.status = 404;
      response.set_content("Entry not found", "text/plain");
      return;
    }
    // Shared because the providers below run after this handler has returned.
    auto data = std::make_shared<std::string>(readFile(file));
    // The switches are copied once, so a transfer under way keeps its settings when a test changes
    // them.
    std::unique_lock lock(mutex);
    const bool sendChunked = chunked;
    const std::size_t chunkBytes = slowChunkBytes;
    const auto delay = slowDelay;
    const auto firstDelay = firstByteDelay;
    const auto shortBody = shortBodies;
    lock.unlock();
    // Short bodies take precedence over the chunked and delayed forms. A limit above the file's
    // size leaves the file whole.
    if (shortBody) {
      // No length and no chunks: the body ends where the connection does.
      data->resize(std::min(data->size(), *shortBody));
      // Without a declared length the client can't tell from the framing that bytes are missing.
      response.set_content_provider("application/octet-stream", [data](std::size_t offset, httplib::DataSink& sink) {
        if (offset < data->size()) return sink.write(data->data() + offset, data->size() - offset);
        sink.done();
        return true;
      });
      return;
    }
    if (!sendChunked && chunkBytes == 0 && firstDelay.count() == 0) {
      response.set_content(*data, "application/octet-stream");
      return;
    }
    // With only chunking or a first-byte delay set, the whole file is one step. With 4-byte steps
    // a 10-byte file goes out as 4, 4 and 2 bytes, with slowDelay before the second and third.
    const std::size_t step = chunkBytes == 0 ? std::max<std::size_t>(data->size(), 1) : chunkBytes;
    auto send = [this, data, step, delay, firstDelay](std::size_t offset,
                                                      httplib::DataSink& sink) {
      // A false from pause() means the hub is stopping, and giving up here keeps a long delay from
      // holding up the destructor.
      if (offset == 0 && firstDelay.count() > 0 && !pause(firstDelay)) return false;
      if (offset > 0 && delay.count() > 0 && !pause(delay)) return false;
      const std::size_t n = std::min(step, data->size() - offset);
      return sink.write(data->data() + offset, n);
    };
    if (sendChunked) {
      response.set_chunked_content_provider(
          "application/octet-stream", [data, send](std::size_t offset, httplib::DataSink& sink) {
            // Must come before send(), which subtracts the offset from the size and expects it to
            // lie within the data.
            if (offset >= data->size()) {
              sink.done();
              return true;
            }
            return send(offset, sink);
          });
    } else {
      response.set_content_provider(
          data->size(), "application/octet-stream",
          [send](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            return send(offset, sink);
          });
    }
  }
};

// The order matters: the root and the handlers are in place and the port is bound before the
// thread starts, so port() is valid and no request can arrive at a half-built hub.
FakeHub::FakeHub(fs::path root) : impl_(std::make_unique<Impl>()) {
  if (root.empty()) {
    impl_->ownedRoot = std::make_unique<TemporaryDirectory>();
    root = impl_->ownedRoot->path();
  }
  impl_->root = std::move(root);
  Impl* impl = impl_.get();
  impl->server.set_pre_routing_handler(
      [impl](const auto& request, auto& response) { return impl->preRoute(request, response); });
  // For "/api/models/org/repo/tree/main/a/b" the groups are "org", "repo" and "/a/b"; without a
  // folder the third is unmatched.
  impl->server.Get(R"(/api/models/([^/]+)/([^/]+)/tree/main(/.*)?)",
                   [impl](const auto& request, auto& response) { impl->listing(request, response); });
  impl->server.Get(R"(/([^/]+)/([^/]+)/resolve/main/(.+))",
                   [impl](const auto& request, auto& response) { impl->file(request, response); });
  // Each connection closes after one request, so no worker sits waiting for a client's next one.
  impl->server.set_keep_alive_max_count(1);
  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  // Throwing here is still possible because the thread hasn't started: destroying a running,
  // unjoined std::thread would end the process.
  if (impl->port <= 0) throw std::runtime_error("FakeHub could not bind a port");
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so a quick test could otherwise hang.
  while (!impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Wakes the paused transfers, stops the server, then joins, so no handler is left using impl_ when
// it is freed.
FakeHub::~FakeHub() {
  {
    // Setting the flag under the mutex closes the gap in which a pausing thread has tested it but
    // isn't asleep yet; otherwise that thread could miss the notification.
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stopCondition.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

const fs::path& FakeHub::root() const { return impl_->root; }
int FakeHub::port() const { return impl_->port; }
std::string FakeHub::baseURL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

fs::path FakeHub::repoFolder(std::string_view repoId) const { return impl_->root / repoId; }

// Creates missing parent folders and replaces an existing file. The stream closes before the
// caller resumes, and handlers read the disk on each request, so the next request sees the new
// contents.
fs::path FakeHub::addFile(std::string_view repoId, std::string_view path,
                          std::string_view contents) {
  const fs::path file = repoFolder(repoId) / path;
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  return file;
}

// Rules queue up: 503 twice and then 404 once for the same fragment answers 503, 503, 404, after
// which requests succeed again. A times of zero or less keeps the rule in force.
void FakeHub::failRequests(int status, std::string pathFragment, int times, std::string body,
                           std::string contentType) {
  std::lock_guard lock(impl_->mutex);
  impl_->failures.push_back(
      {status, std::move(pathFragment), times, std::move(body), std::move(contentType)});
}

void FakeHub::clearFailures() {
  std::lock_guard lock(impl_->mutex);
  impl_->failures.clear();
}

void FakeHub::setHTMLListings(bool enabled) {
  std::lock_guard lock(impl_->mutex);
  impl_->htmlListings = enabled;
}

void FakeHub::setListingNotArray(bool enabled) {
  std::lock_guard lock(impl_->mutex);
  impl_->listingNotArray = enabled;
}

void FakeHub::setOmitSizes(bool enabled) {
  std::lock_guard lock(impl_->mutex);
  impl_->omitSizes = enabled;
}

void FakeHub::setChunked(bool enabled) {
  std::lock_guard lock(impl_->mutex);
  impl_->chunked = enabled;
}

void FakeHub::setSlowTransfer(std::size_t chunkBytes, std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex);
  impl_->slowChunkBytes = chunkBytes;
  impl_->slowDelay = delay;
}

void FakeHub::setFirstByteDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex);
  impl_->firstByteDelay = delay;
}

void FakeHub::setShortBodies(std::optional<std::size_t> keepBytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->shortBodies = keepBytes;
}

void FakeHub::setPhantomFolders(int count) {
  std::lock_guard lock(impl_->mutex);
  impl_->phantomFolders = count;
}

void FakeHub::setListingPadding(std::size_t bytes, bool declaredLength) {
  std::lock_guard lock(impl_->mutex);
  impl_->listingPadding = bytes;
  impl_->paddingLength = declaredLength;
}

void FakeHub::setEndlessFiles(std::size_t bytes, bool declaredLength) {
  std::lock_guard lock(impl_->mutex);
  impl_->endlessFileBytes = bytes;
  impl_->endlessLength = declaredLength;
}

// folder must be written as the listing handler sees it: no leading slash, and "" for the top
// level. Repeated calls add to the same list.
void FakeHub::addListingEntries(std::string_view repoId, std::string_view folder,
                                nlohmann::json entries) {
  std::lock_guard lock(impl_->mutex);
  auto& list = impl_->extraEntries[std::string(repoId) + "|" + std::string(folder)];
  // A key used for the first time creates a null value, which is turned into an array here.
  if (!list.is_array()) list = nlohmann::json::array();
  for (auto& entry : entries) list.push_back(std::move(entry));
}

void FakeHub::setRedirectFiles(std::optional<std::string> targetBase) {
  std::lock_guard lock(impl_->mutex);
  impl_->redirectBase = std::move(targetBase);
}

// Returns a copy made under the lock, so requests that arrive later don't change what the caller
// holds.
std::vector<FakeHub::Request> FakeHub::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

// Matches against the path without its query string; an empty fragment counts every request.
std::size_t FakeHub::requestCount(std::string_view pathFragment) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(std::count_if(
      impl_->log.begin(), impl_->log.end(),
      [&](const Request& r) { return r.path.find(pathFragment) != std::string::npos; }));
}

void FakeHub::clearRequests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

}  // namespace sonmark::testing
