/*
 * Keeps a growing run of bytes in one anonymous private mapping. Appending copies into room
 * reserved by extend, which creates or enlarges the mapping when the capacity is too small. Moves
 * transfer the mapping and leave the source empty, so it is unmapped once.
 */
#include "VoiceHelper/ReplyBuffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace sonmark::voicehelper {

namespace {

// Rounds up to whole pages: with 4096-byte pages, 65537 becomes 69632.
std::size_t pageRounded(std::size_t bytes) {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  if (bytes > SIZE_MAX - page) throw std::bad_alloc();
  return (bytes + page - 1) / page * page;
}

}  // namespace

ReplyBuffer::~ReplyBuffer() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
}

ReplyBuffer::ReplyBuffer(ReplyBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ReplyBuffer& ReplyBuffer::operator=(ReplyBuffer&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, capacity_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

char* ReplyBuffer::extend(std::size_t count) {
  if (count > SIZE_MAX - size_) throw std::bad_alloc();
  if (size_ + count > capacity_) {
    // Doubling keeps the number of remaps small; pages never written are never backed.
    const std::size_t wanted = pageRounded(std::max({size_ + count, 2 * capacity_, std::size_t{1} << 16}));
    void* grown = data_ == nullptr
                      ? ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                      : ::mremap(data_, capacity_, wanted, MREMAP_MAYMOVE);
    // The members are still unchanged here, so a failed growth keeps the old contents usable.
    if (grown == MAP_FAILED) throw std::bad_alloc();
    // The mapping may have moved, so pointers obtained before this call no longer hold.
    data_ = static_cast<char*>(grown);
    capacity_ = wanted;
  }
  char* room = data_ + size_;
  size_ += count;
  return room;
}

void ReplyBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return;
  std::memcpy(extend(bytes.size()), bytes.data(), bytes.size());
}

}  // namespace sonmark::voicehelper
