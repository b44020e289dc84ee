#include "Sonmark/Platform/ModelRuntime/LoweredProgramCache.h"

// First: under clang, ATen's List.h needs IValue complete before another libtorch header includes it.
#include <ATen/core/ivalue.h>
#include <caffe2/serialize/read_adapter_interface.h>
#include <torch/csrc/jit/ir/ir.h>
#include <torch/script.h>
#include <torch/version.h>

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "Sonmark/Platform/AtomicFile.h"
#include "Sonmark/Platform/Folders.h"
#include "Sonmark/Platform/PlatformLog.h"
#include "Sonmark/Platform/Sha256.h"

namespace sonmark {

namespace {

namespace fs = std::filesystem;

constexpr const char* kEntryMagic = "sonmark-lowered-program 2";
constexpr const char* kEntryExtension = ".lowered";
// The entry's trailer: magic, key, archive length and checksum, and the lowering's account, in text
// padded to a fixed size, after the archive, so that the archive is written straight to disk.
constexpr std::size_t kTrailerBytes = 256;
// A few models' worth: each entry holds the weights as they are computed (float32).
constexpr std::size_t kMaximumEntries = 16;
constexpr std::uintmax_t kMaximumBytes = std::uintmax_t{8} << 30;
// A staging file this old was left by a writer that died.
constexpr auto kAbandonedStaging = std::chrono::hours(1);

void logDebug(const std::string& message) { PlatformLog::debug("MLModel", message); }

// Stores and evictions of one process must not remove each other's entries mid-write.
std::mutex& cacheMutex() {
  static std::mutex mutex;
  return mutex;
}

// The GNU build id of the object that holds this code: a digest the linker makes of the code
// itself, so that every build that changes the lowering gets entries of its own.
std::string buildId() {
  struct Search {
    uintptr_t address;
    std::string id;
  } search{reinterpret_cast<uintptr_t>(&buildId), {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto& search = *static_cast<Search*>(data);
        bool holds = false;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& header = info->dlpi_phdr[i];
          const uintptr_t begin = info->dlpi_addr + header.p_vaddr;
          holds = holds || (header.p_type == PT_LOAD && search.address >= begin && search.address < begin + header.p_memsz);
        }
        if (!holds) return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& header = info->dlpi_phdr[i];
          if (header.p_type != PT_NOTE) continue;
          const auto* note = reinterpret_cast<const unsigned char*>(info->dlpi_addr + header.p_vaddr);
          const auto* end = note + header.p_memsz;
          while (note + sizeof(ElfW(Nhdr)) <= end) {
            ElfW(Nhdr) entry;
            std::memcpy(&entry, note, sizeof entry);
            const auto* name = note + sizeof entry;
            const auto* descriptor = name + ((entry.n_namesz + 3) & ~3u);
            note = descriptor + ((entry.n_descsz + 3) & ~3u);
            if (note > end) break;
            if (entry.n_type == NT_GNU_BUILD_ID && entry.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
              static const char* digits = "0123456789abcdef";
              for (uint32_t b = 0; b < entry.n_descsz; ++b) {
                search.id += digits[descriptor[b] >> 4];
                search.id += digits[descriptor[b] & 15];
              }
              return 1;
            }
          }
        }
        return 1;
      },
      &search);
  return search.id;
}

// One line per item beneath the bundle, in the order of the relative paths; links are followed,
// as the reader follows them. Nothing when an item cannot be examined.
std::optional<std::string> bundleItems(const fs::path& bundle) {
  std::vector<std::string> relatives;
  std::error_code error;
  fs::recursive_directory_iterator walk(bundle, error);
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    relatives.push_back(walk->path().lexically_relative(bundle).string());
  }
  if (error) return std::nullopt;
  std::sort(relatives.begin(), relatives.end());
  std::string lines;
  for (const auto& relative : relatives) {
    struct stat info {};
    if (::stat((bundle / relative).c_str(), &info) != 0) return std::nullopt;
    lines += relative + '|' + std::to_string(info.st_mode & S_IFMT) + '|' + std::to_string(info.st_size) + '|' +
             std::to_string(info.st_mtim.tv_sec) + '.' + std::to_string(info.st_mtim.tv_nsec) + '|' +
             std::to_string(info.st_ctim.tv_sec) + '.' + std::to_string(info.st_ctim.tv_nsec) + '|' +
             std::to_string(info.st_ino) + '\n';
  }
  return lines;
}

// A 64-bit checksum of an entry's archive: four lanes of multiply-rotate rounds (xxHash64's
// mixing), at memory speed, so that a hit costs little more than reading the weights. libtorch
// reads its archives without checking their records' CRCs, so this is what catches a damaged
// weight; a cryptographic digest would add nothing here, since whoever can rewrite an entry can
// rewrite its trailer too.
uint64_t checksum(const unsigned char* data, std::size_t size) {
  constexpr uint64_t p1 = 0x9E3779B185EBCA87ull, p2 = 0xC2B2AE3D27D4EB4Full, p3 = 0x165667B19E3779F9ull,
                     p4 = 0x85EBCA77C2B2AE63ull, p5 = 0x27D4EB2F165667C5ull;
  const auto word = [&](std::size_t at) {
    uint64_t value;
    std::memcpy(&value, data + at, sizeof value);
    return value;
  };
  const auto round = [](uint64_t lane, uint64_t value) { return std::rotl(lane + value * p2, 31) * p1; };
  uint64_t lanes[4] = {p1 + p2, p2, 0, 0 - p1};
  std::size_t at = 0;
  for (; at + 32 <= size; at += 32) {
    for (std::size_t i = 0; i < 4; ++i) lanes[i] = round(lanes[i], word(at + 8 * i));
  }
  uint64_t hash = std::rotl(lanes[0], 1) + std::rotl(lanes[1], 7) + std::rotl(lanes[2], 12) + std::rotl(lanes[3], 18);
  for (const uint64_t lane : lanes) hash = (hash ^ round(0, lane)) * p1 + p4;
  hash += size;
  for (; at + 8 <= size; at += 8) hash = std::rotl(hash ^ round(0, word(at)), 27) * p1 + p4;
  for (; at < size; ++at) hash = std::rotl(hash ^ (data[at] * p5), 11) * p1;
  hash = (hash ^ (hash >> 33)) * p2;
  hash = (hash ^ (hash >> 29)) * p3;
  return hash ^ (hash >> 32);
}

std::string hex(uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

bool isKey(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

fs::path entryFile(const std::string& key) { return loweredProgramCacheFolder() / (key + kEntryExtension); }

// The archive as libtorch reads it, from the mapped entry.
class MappedArchive final : public caffe2::serialize::ReadAdapterInterface {
 public:
  MappedArchive(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
  size_t size() const override { return size_; }
  size_t read(uint64_t position, void* buffer, size_t count, const char*) const override {
    if (position >= size_) return 0;
    count = std::min<std::size_t>(count, size_ - position);
    std::memcpy(buffer, data_ + position, count);
    return count;
  }

 private:
  const unsigned char* data_;
  std::size_t size_;
};

struct Mapping {
  void* data = MAP_FAILED;
  std::size_t size = 0;
  ~Mapping() {
    if (data != MAP_FAILED) ::munmap(data, size);
  }
};

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

void removeEntry(const fs::path& file, const std::string& why) {
  std::error_code ignored;
  fs::remove(file, ignored);
  logDebug("The lowered program " + file.string() + " is not used and was removed: " + why);
}

// Removes the oldest entries beyond the bounds (never `kept`, the one just written) and staging
// files that a writer left behind.
void evict(const fs::path& kept) {
  struct Item {
    fs::path file;
    fs::file_time_type time;
    std::uintmax_t bytes;
  };
  std::vector<Item> entries;
  std::error_code error;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(loweredProgramCacheFolder(), error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    std::error_code ec;
    const auto time = it->last_write_time(ec);
    if (ec) continue;
    const std::string fileName = it->path().filename().string();
    if (fileName.ends_with(".tmp")) {
      if (now - time > kAbandonedStaging) fs::remove(it->path(), ec);
      continue;
    }
    if (!fileName.ends_with(kEntryExtension) || it->path() == kept) continue;
    const auto bytes = it->file_size(ec);
    if (!ec) entries.push_back({it->path(), time, bytes});
  }
  std::sort(entries.begin(), entries.end(), [](const Item& a, const Item& b) { return a.time > b.time; });
  std::error_code ec;
  std::uintmax_t total = fs::file_size(kept, ec);
  std::size_t count = 1;
  for (const auto& entry : entries) {
    if (count < kMaximumEntries && total + entry.bytes <= kMaximumBytes) {
      ++count;
      total += entry.bytes;
    } else {
      fs::remove(entry.file, ec);
    }
  }
}

// A copy of the frozen module whose tensor constants are buffers again, each read once at the
// top of forward, and which has the training flag that freezing takes away, so that it
// freezes again as it is read back.
torch::jit::Module withBuffers(const torch::jit::Module& frozen) {
  torch::jit::Module copy = frozen.clone(true);
  const auto graph = copy.get_method("forward").graph();
  std::vector<torch::jit::Node*> constants;
  std::vector<torch::jit::Block*> blocks{graph->block()};
  while (!blocks.empty()) {
    torch::jit::Block* block = blocks.back();
    blocks.pop_back();
    for (torch::jit::Node* node : block->nodes()) {
      if (node->kind() == c10::prim::Constant && node->output()->type()->cast<c10::TensorType>()) constants.push_back(node);
      for (torch::jit::Block* inner : node->blocks()) blocks.push_back(inner);
    }
  }
  std::unordered_map<const void*, torch::jit::Value*> buffers;
  torch::jit::Node* last = nullptr;
  for (torch::jit::Node* node : constants) {
    const auto value = torch::jit::toIValue(node->output());
    if (!value || !value->isTensor()) continue;
    const at::Tensor tensor = value->toTensor();
    torch::jit::Value*& read = buffers[tensor.unsafeGetTensorImpl()];
    if (read == nullptr) {
      const std::string name = "w" + std::to_string(buffers.size() - 1);
      copy.register_buffer(name, tensor);
      torch::jit::Node* get = graph->createGetAttr(graph->inputs()[0], name);
      if (last == nullptr) {
        graph->prependNode(get);
      } else {
        get->insertAfter(last);
      }
      last = get;
      read = get->output();
    }
    node->output()->replaceAllUsesWith(read);
    node->destroy();
  }
  copy.register_attribute("training", c10::BoolType::get(), false);
  return copy;
}

}  // namespace

fs::path loweredProgramCacheFolder() { return Folders::caches() / "Sonmark" / "LoweredPrograms"; }

std::string loweredProgramKey(const fs::path& bundle, const std::string& function) {
  static const std::string build = buildId();
  if (build.empty()) return {};
  std::error_code ec;
  const fs::path path = fs::weakly_canonical(bundle, ec);
  if (ec || !fs::is_directory(path, ec)) return {};
  const auto items = bundleItems(path);
  if (!items) return {};
  std::ostringstream identity;
  identity << kEntryMagic << '\n'
           << path.string() << '\n'
           << function << '\n'
           << "libtorch " << TORCH_VERSION << '\n'
           << "build " << build << '\n'
           << *items;
  return Sha256::hex(Sha256::digest(identity.str()));
}

std::optional<LoadBudget> readLoweredProgram(const std::string& key, torch::jit::Module& module) {
  if (!isKey(key)) return std::nullopt;
  const fs::path file = entryFile(key);
  Descriptor descriptor{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (descriptor.fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(descriptor.fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const auto size = static_cast<std::size_t>(info.st_size);
  if (size <= kTrailerBytes) {
    removeEntry(file, "it is too short to hold an entry");
    return std::nullopt;
  }
  Mapping mapping;
  // Populated: the checksum and the archive's reader touch every page, faulted in one by one otherwise.
  mapping.data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, descriptor.fd, 0);
  if (mapping.data == MAP_FAILED) return std::nullopt;
  mapping.size = size;
  const auto* bytes = static_cast<const unsigned char*>(mapping.data);
  const std::size_t payload = size - kTrailerBytes;

  std::istringstream trailer(std::string(reinterpret_cast<const char*>(bytes) + payload, kTrailerBytes));
  std::string magic, version, storedKey, storedChecksum;
  std::size_t storedPayload = 0;
  int64_t fileBytes = -1, spent = -1;
  trailer >> magic >> version >> storedKey >> storedPayload >> storedChecksum >> fileBytes >> spent;
  if (!trailer || magic + " " + version != kEntryMagic || storedKey != key || storedPayload != payload ||
      fileBytes < 0 || spent < 0) {
    removeEntry(file, "its trailer does not describe it");
    return std::nullopt;
  }
  if (hex(checksum(bytes, payload)) != storedChecksum) {
    removeEntry(file, "its archive does not match its checksum");
    return std::nullopt;
  }
  LoadBudget budget(fileBytes);
  if (!budget.spend(spent)) {
    removeEntry(file, "its account passes its budget");
    return std::nullopt;
  }
  try {
    module = torch::jit::load(std::make_shared<MappedArchive>(bytes, payload));
  } catch (const std::exception& error) {
    removeEntry(file, std::string("libtorch cannot read its archive: ") + error.what());
    return std::nullopt;
  }
  // Used: the eviction keeps the entries used last.
  ::futimens(descriptor.fd, nullptr);
  return budget;
}

void storeLoweredProgram(const std::string& key, const torch::jit::Module& module, const LoadBudget& budget) {
  if (!isKey(key)) return;
  std::lock_guard lock(cacheMutex());
  const fs::path file = entryFile(key);
  const fs::path staging = stagingPath(file).concat(".tmp");
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  std::string failure;
  if (ec) failure = ec.message();
  if (failure.empty()) {
    try {
      withBuffers(module).save(staging.string());
    } catch (const std::exception& error) {
      failure = error.what();
    }
  }
  if (failure.empty()) {
    // The checksum of the archive as it stands on disk, read back from the page cache.
    std::string sum;
    std::size_t payload = 0;
    {
      Descriptor archive{::open(staging.c_str(), O_RDONLY | O_CLOEXEC)};
      struct stat info {};
      Mapping mapping;
      if (archive.fd >= 0 && ::fstat(archive.fd, &info) == 0 && info.st_size > 0) {
        payload = static_cast<std::size_t>(info.st_size);
        mapping.data = ::mmap(nullptr, payload, PROT_READ, MAP_PRIVATE, archive.fd, 0);
      }
      if (mapping.data == MAP_FAILED) {
        failure = "the archive cannot be read back";
      } else {
        mapping.size = payload;
        sum = hex(checksum(static_cast<const unsigned char*>(mapping.data), payload));
      }
    }
    std::ostringstream trailer;
    trailer << kEntryMagic << '\n'
            << key << '\n'
            << payload << ' ' << sum << ' ' << budget.fileBytes() << ' ' << budget.spent()
            << '\n';
    std::string text = trailer.str();
    text.resize(kTrailerBytes, ' ');
    text.back() = '\n';
    if (failure.empty()) {
      std::ofstream out(staging, std::ios::binary | std::ios::app);
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
      out.close();
      if (!out) failure = "the trailer cannot be written";
    }
  }
  if (failure.empty()) {
    fs::rename(staging, file, ec);
    if (ec) failure = ec.message();
  }
  if (!failure.empty()) {
    fs::remove(staging, ec);
    logDebug("The lowered program cannot be kept in " + file.string() + ": " + failure);
    return;
  }
  evict(file);
}

}  // namespace sonmark
