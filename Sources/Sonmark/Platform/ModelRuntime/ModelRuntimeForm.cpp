#include "Sonmark/Platform/ModelRuntime/ModelRuntimeForm.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "Sonmark/Platform/Folders.h"
#include "Sonmark/Platform/ModelFile.h"
#include "Sonmark/Platform/ModelRuntime/Threads/IntraOpThreads.h"
#include "Sonmark/Platform/PlatformLog.h"
#include "Sonmark/Platform/Sha256.h"
#include "Sonmark/Platform/UUID.h"

namespace sonmark {

namespace {

namespace fs = std::filesystem;

// Far above the entries kept, far below what a damaged file could feed.
constexpr std::size_t kCacheFileLimit = 64 * 1024;
constexpr std::size_t kCacheEntries = 256;
constexpr std::size_t kKeyLength = 64;

std::mutex& hooksMutex() {
  static std::mutex mutex;
  return mutex;
}

ModelRuntimeFormHooks& installedHooks() {
  static ModelRuntimeFormHooks hooks;
  return hooks;
}

// Stores from several loads of one process must not interleave their read and rename.
std::mutex& cacheMutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<ModelRuntimeForm> parseForm(std::string_view name) {
  for (const auto form : {ModelRuntimeForm::frozen, ModelRuntimeForm::oneDnn}) {
    if (name == modelRuntimeFormName(form)) return form;
  }
  return std::nullopt;
}

bool isKey(std::string_view text) {
  return text.size() == kKeyLength &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); });
}

struct Entry {
  std::string key;
  CachedModelRuntimeForm choice;
};

// "<key> <form>" for a choice made on a free machine, as earlier versions wrote every entry, or
// "<key> <form> busy=<threads>" for one made under load, which earlier versions skip.
std::string lineOf(const Entry& entry) {
  std::string line = entry.key + ' ' + modelRuntimeFormName(entry.choice.form);
  if (entry.choice.busyThreads > 0) line += " busy=" + std::to_string(entry.choice.busyThreads);
  return line;
}

// An entry from a line as lineOf() writes it, nothing from any other.
std::optional<Entry> parseEntry(const std::string& line) {
  std::istringstream fields(line);
  std::string key;
  std::string name;
  std::string busy;
  if (!(fields >> key >> name) || !isKey(key)) return std::nullopt;
  const auto form = parseForm(name);
  if (!form) return std::nullopt;
  Entry entry{key, {*form, 0}};
  if (fields >> busy) {
    constexpr std::string_view kBusy = "busy=";
    if (busy.size() <= kBusy.size() || busy.size() > kBusy.size() + 4 || busy.rfind(kBusy, 0) != 0) return std::nullopt;
    const std::string count = busy.substr(kBusy.size());
    if (!std::all_of(count.begin(), count.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      return std::nullopt;
    }
    entry.choice.busyThreads = std::stoi(count);
  }
  if (lineOf(entry) != line) return std::nullopt;
  return entry;
}

// The entries that read, oldest first; a missing, irregular, oversized or damaged file yields
// what can be used of it, possibly nothing.
std::vector<Entry> readEntries() {
  std::string text;
  try {
    text = readModelFile(modelRuntimeFormCacheFile(), kCacheFileLimit);
  } catch (const ModelFileError&) {
    return {};
  }
  std::vector<Entry> entries;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (auto entry = parseEntry(line)) entries.push_back(std::move(*entry));
  }
  return entries;
}

// The processor's model name, for keys shared by a home folder mounted on several machines.
std::string processorName() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("model name", 0) == 0) return line;
  }
  return {};
}

}  // namespace

const char* modelRuntimeFormName(ModelRuntimeForm form) {
  return form == ModelRuntimeForm::oneDnn ? "onednn" : "frozen";
}

ScopedModelRuntimeFormHooks::ScopedModelRuntimeFormHooks(ModelRuntimeFormHooks hooks) {
  std::lock_guard lock(hooksMutex());
  installedHooks() = std::move(hooks);
}

ScopedModelRuntimeFormHooks::~ScopedModelRuntimeFormHooks() {
  std::lock_guard lock(hooksMutex());
  installedHooks() = {};
}

ModelRuntimeFormHooks modelRuntimeFormHooks() {
  std::lock_guard lock(hooksMutex());
  return installedHooks();
}

fs::path modelRuntimeFormCacheFile() { return Folders::caches() / "Sonmark" / "ModelRuntimeForms.txt"; }

std::string modelRuntimeFormKey(const fs::path& moduleFile, int threads, const std::string& runtime) {
  // Size and modification time, not a digest of the content: hashing a model of gigabytes on
  // every load would cost more than the measurement saves. A rewritten or replaced file gets a
  // new time; a stale hit could only cost speed, since both forms compute the same outputs.
  std::error_code ec;
  const fs::path path = fs::weakly_canonical(moduleFile, ec);
  struct stat status {};
  if (ec || ::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
  static const std::string processor = processorName();
  std::ostringstream identity;
  // The number moves when the timing changes enough to void earlier choices (2: heap thresholds
  // fixed, so that no choice stands that a run faulting its buffers in again misjudged; 3: the
  // oneDNN form runs its layers through the matmul, a third faster a core, with their epilogues;
  // 4: a team takes the oneDNN form's products in tiles, a quarter faster at fifteen threads;
  // 5: the fastest of three interleaved rounds decides, and a choice records the load it was
  // made under, which earlier entries did not).
  identity << "sonmark-model-runtime-form 5\n"
           << path.string() << '\n'
           << status.st_size << ' ' << status.st_mtim.tv_sec << '.' << status.st_mtim.tv_nsec << '\n'
           << threads << " of " << availableCores() << '\n'
           << processor << '\n'
           << runtime << '\n';
  return Sha256::hex(Sha256::digest(identity.str()));
}

int modelRuntimeFormBusyThreads() {
  if (const auto hooks = modelRuntimeFormHooks(); hooks.busyThreads) return std::max(0, hooks.busyThreads());
  return std::max(0, std::min(intraOpThreadBudget(), availableCores()) - freeCores());
}

bool modelRuntimeFormMeasurableUnder(int busyThreads) {
  const int threads = std::min(intraOpThreadBudget(), availableCores());
  return 2 * (threads - busyThreads) >= threads;
}

std::optional<CachedModelRuntimeForm> cachedModelRuntimeForm(const std::string& key) {
  if (key.empty()) return std::nullopt;
  std::lock_guard lock(cacheMutex());
  std::optional<CachedModelRuntimeForm> found;
  for (const auto& entry : readEntries()) {
    if (entry.key == key) found = entry.choice;
  }
  return found;
}

void storeModelRuntimeForm(const std::string& key, ModelRuntimeForm form, int busyThreads) {
  if (!isKey(key)) return;
  std::lock_guard lock(cacheMutex());
  auto entries = readEntries();
  std::erase_if(entries, [&](const Entry& entry) { return entry.key == key; });
  entries.push_back({key, {form, std::clamp(busyThreads, 0, 9999)}});
  if (entries.size() > kCacheEntries) entries.erase(entries.begin(), entries.end() - kCacheEntries);

  // Written beside the file and renamed over it: a reader sees the old file or the new one,
  // and a link standing at the name is replaced, never followed.
  const fs::path file = modelRuntimeFormCacheFile();
  const fs::path staging = file.parent_path() / (file.filename().string() + "." + makeUUIDString() + ".tmp");
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (!ec) {
    std::ofstream out(staging, std::ios::binary | std::ios::trunc);
    for (const auto& entry : entries) out << lineOf(entry) << '\n';
    out.close();
    if (!out) ec = std::make_error_code(std::errc::io_error);
  }
  if (!ec) fs::rename(staging, file, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(staging, ignored);
    PlatformLog::debug("MLModel", "The model runtime form cache " + file.string() + " cannot be written: " +
                                      ec.message());
  }
}

}  // namespace sonmark
