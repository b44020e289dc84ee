/*
 * Turns a fixture model into a Core ML package, or a compiled bundle, by way of a Python converter
 * process. convertedPackage saves the TorchScript module, hashes it with the options and the
 * script into a key, and under that key's file lock looks for a finished package or a recorded
 * refusal before it asks for a conversion. The converter is shared by the whole test process and
 * takes one JSON request per line, answering in the same form. The two public functions copy
 * results out of the cache, so callers get folders of their own.
 */
#include "Support/Converter/FixtureConverter.h"

// First: under clang, ATen's List.h needs IValue complete before another libtorch header includes it.
#include <ATen/core/ivalue.h>
#include <torch/script.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Sonmark/Platform/ModelRuntime/MLModel.h"
#include "Sonmark/Platform/Sha256.h"

extern char** environ;

namespace sonmark::testing {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("Cannot write " + path.string());
}

std::string envOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

fs::path cacheFolder() {
  // Static, so the environment is read once per process and all callers agree on the folder.
  static const fs::path folder = [] {
    const fs::path path = fs::path(envOr("SONMARK_BINARY_DIR", SONMARK_TEST_BINARY_DIR)) / "converter-fixtures";
    fs::create_directories(path / "tmp");
    return path;
  }();
  return folder;
}

std::string converterTypeName(MLMultiArrayDataType type) {
  switch (type) {
    case MLMultiArrayDataType::float16: return "float16";
    case MLMultiArrayDataType::float32: return "float32";
    case MLMultiArrayDataType::float64: return "float64";
    case MLMultiArrayDataType::int32: return "int32";
  }
  return "unknown";
}

json featureRequest(const MLFeatureDescription& feature) {
  json entry = {{"name", feature.name}};
  if (feature.isOptional) entry["optional"] = true;
  if (!feature.multiArrayConstraint) {
    entry["dtype"] = feature.type == MLFeatureType::int64 ? "int64 value" : "non-array value";
    return entry;
  }
  const auto& constraint = *feature.multiArrayConstraint;
  entry["dtype"] = converterTypeName(constraint.dataType);
  entry["shape"] = constraint.shape;
  using Type = MLMultiArrayShapeConstraint::Type;
  if (constraint.shapeConstraint.type == Type::enumerated) entry["enumerated"] = constraint.shapeConstraint.enumeratedShapes;
  if (constraint.shapeConstraint.type == Type::range) {
    json ranges = json::array();
    for (const auto& range : constraint.shapeConstraint.sizeRangeForDimension) ranges.push_back({range.lower, range.upper});
    entry["ranges"] = ranges;
  }
  return entry;
}

// The request without its file paths: with the TorchScript file's digest, it names the package.
json conversionOptions(const FixtureModel& model) {
  // The dump of this object is part of the cache key. nlohmann::json sorts object keys, so the
  // same description gives the same text, and a field added here for all fixtures gives them all
  // new keys.
  json request = {{"source", model.source}, {"inputs", json::array()}, {"outputs", json::array()},
                  {"states", json::array()}, {"metadata", model.description.metadata}};
  bool half = false;
  const auto add = [&](const char* key, const std::vector<MLFeatureDescription>& features) {
    for (const auto& feature : features) {
      request[key].push_back(featureRequest(feature));
      // One float16 feature in any of the three lists makes the whole conversion fp16; the flag is
      // not reset between lists.
      half = half || (feature.multiArrayConstraint && feature.multiArrayConstraint->dataType == MLMultiArrayDataType::float16);
    }
  };
  add("inputs", model.description.inputs);
  add("outputs", model.description.outputs);
  add("states", model.description.states);
  request["precision"] = half ? "fp16" : "fp32";
  return request;
}

// One converter process for the test process, started at the first conversion it needs.
class ConverterServer {
 public:
  // Closing the request pipe gives the converter end of input; waitpid then blocks until it has
  // exited. If no conversion was needed, pid_ is still -1 and there is nothing to stop.
  ~ConverterServer() {
    if (pid_ <= 0) return;
    ::close(requests_);
    ::fclose(answers_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  json convert(const json& request) {
    // The lock spans the write and the read, so that each thread gets the answer to its own
    // request. dump() escapes newlines inside strings, which leaves the appended one as the end of
    // the request.
    std::lock_guard lock(mutex_);
    if (pid_ <= 0) start();
    const std::string line = request.dump() + "\n";
    for (std::size_t written = 0; written < line.size();) {
      const ssize_t n = ::write(requests_, line.data() + written, line.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("the fixture converter stopped; see " + log_.string());
      written += static_cast<std::size_t>(n);
    }
    std::string answer;
    for (int c = std::fgetc(answers_); c != '\n'; c = std::fgetc(answers_)) {
      if (c == EOF) throw std::runtime_error("the fixture converter stopped; see " + log_.string());
      answer.push_back(static_cast<char>(c));
    }
    return json::parse(answer);
  }

 private:
  void start() {
    const std::string python = envOr("SONMARK_PYTHON", "");
    if (python.empty()) throw std::runtime_error("the converter form needs SONMARK_PYTHON, the tools' Python interpreter");
    int toChild[2];
    int fromChild[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 actions onto 0 and 1 make
    // copies without the flag, which are the two the converter needs.
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
      throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    log_ = cacheFolder() / ("converter-" + std::to_string(::getpid()) + ".log");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Tests point TMPDIR and HOME at folders they remove; the converter outlives them.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      if (!text.starts_with("TMPDIR=") && !text.starts_with("HOME=")) environment.push_back(text);
    }
    environment.push_back("TMPDIR=" + (cacheFolder() / "tmp").string());
    environment.push_back("HOME=" + (cacheFolder() / "tmp").string());
    std::vector<char*> envp;
    // Taken after the last push_back into environment: growing that vector could move the strings
    // and leave these pointers dangling.
    for (auto& text : environment) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::string script = SONMARK_FIXTURE_CONVERTER_SCRIPT;
    std::string interpreter = python;
    char* argv[] = {interpreter.data(), script.data(), nullptr};
    const int failed = ::posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, envp.data());
    // The parent gives up the child's ends next. If it kept the write end open, reading answers_
    // would not reach end of file when the converter dies, and convert() would hang.
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    // posix_spawn returns the error number instead of setting errno. Resetting pid_ lets a later
    // convert() try again and keeps the destructor from waiting for a process that did not start.
    if (failed != 0) {
      ::close(toChild[1]);
      ::close(fromChild[0]);
      pid_ = -1;
      throw std::runtime_error("cannot start " + python + ": " + std::strerror(failed));
    }
    requests_ = toChild[1];
    answers_ = ::fdopen(fromChild[0], "r");
  }

  std::mutex mutex_;
  pid_t pid_ = -1;
  int requests_ = -1;
  FILE* answers_ = nullptr;
  fs::path log_;
};

ConverterServer& server() {
  static ConverterServer instance;
  return instance;
}

// Holds an exclusive flock on a file for its lifetime.
class FileLock {
 public:
  // flock belongs to the open file description, so two FileLocks on one path exclude each other
  // even inside one process. Closing the descriptor releases the lock; the file itself stays.
  explicit FileLock(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_ < 0) throw std::runtime_error("Cannot open " + path.string());
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) throw std::runtime_error("Cannot lock " + path.string());
    }
  }
  ~FileLock() { ::close(fd_); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

// The cached package of the fixture, converted first if no process has yet.
fs::path convertedPackage(const FixtureModel& model) {
  static std::atomic<int> counter{0};
  const fs::path cache = cacheFolder();
  fs::create_directories(cache / "tmp");
  const fs::path module =
      cache / "tmp" / (std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".pt");
  buildModule(model).save(module.string());
  json request = conversionOptions(model);
  // The two paths join the request after the digest is taken, since they differ between runs and
  // would defeat the cache. Hashing the script as well means that an edit to it gives new keys and
  // so new conversions.
  Sha256 digest;
  digest.update(readFile(module));
  digest.update(request.dump());
  digest.update(readFile(SONMARK_FIXTURE_CONVERTER_SCRIPT));
  const std::string key = model.name + "-" + Sha256::hex(digest.finish(), 12);
  const fs::path package = cache / (key + ".mlpackage");
  const fs::path refusal = cache / (key + ".refused");
  FileLock lock(cache / (key + ".lock"));
  if (!fs::exists(package) && !fs::exists(refusal)) {
    // Converted under tmp and renamed when complete, so a package found under its key is whole. A
    // crash midway leaves a partial folder, which is cleared if the same name comes up again.
    const fs::path partial = cache / "tmp" / (key + "-" + std::to_string(::getpid()) + ".mlpackage");
    fs::remove_all(partial);
    request["torchscript"] = module.string();
    request["package"] = partial.string();
    const json answer = server().convert(request);
    if (answer.contains("ok")) {
      fs::rename(partial, package);
    } else {
      // The request beside the reason, to rerun the converter on it by hand.
      fs::copy_file(module, cache / (key + ".pt"), fs::copy_options::overwrite_existing);
      request["torchscript"] = (cache / (key + ".pt")).string();
      writeFile(cache / (key + ".request.json"), request.dump() + "\n");
      // Written last, because the existence of this file marks the fixture as refused. Its first
      // line is the reason and the rest the trace; later runs read it and throw without
      // converting.
      writeFile(refusal, answer.value("error", std::string("no reason given")) + "\n" + answer.value("trace", std::string()));
    }
  }
  fs::remove(module);
  if (fs::exists(refusal)) {
    const std::string reason = readFile(refusal);
    throw FixtureNotConvertible("coremltools cannot convert fixture " + model.name + ": " + reason.substr(0, reason.find('\n')));
  }
  return package;
}

void copyFolder(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::create_directories(to.parent_path());
  fs::copy(from, to, fs::copy_options::recursive);
}

}  // namespace

fs::path writeConverterPackage(const fs::path& folder, const FixtureModel& model) {
  const fs::path package = folder / (model.name + ".mlpackage");
  copyFolder(convertedPackage(model), package);
  return package;
}

fs::path writeConverterBundle(const fs::path& folder, const FixtureModel& model) {
  const fs::path compiled = compileModel(convertedPackage(model));
  const fs::path bundle = folder / (model.name + ".mlmodelc");
  copyFolder(compiled, bundle);
  // The whole parent folder goes, not just the compiled model, so compileModel must have made that
  // folder for this one result.
  fs::remove_all(compiled.parent_path());
  return bundle;
}

}  // namespace sonmark::testing
