#pragma once

#include <cstddef>
#include <string_view>

namespace sonmark::voicehelper {

// A reply line that may grow to gigabytes: it lives in a mapping of its own, which the kernel
// moves instead of copying when it grows, so building a reply costs about the reply's size.
class ReplyBuffer {
 public:
  ReplyBuffer() = default;
  explicit ReplyBuffer(std::string_view text) { append(text); }
  ~ReplyBuffer();
  ReplyBuffer(ReplyBuffer&& other) noexcept;
  ReplyBuffer& operator=(ReplyBuffer&& other) noexcept;
  ReplyBuffer(const ReplyBuffer&) = delete;
  ReplyBuffer& operator=(const ReplyBuffer&) = delete;

  void append(std::string_view bytes);
  // Room for `count` more bytes at the end, to be filled by the caller. Throws std::bad_alloc.
  char* extend(std::size_t count);

  char* data() { return data_; }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace sonmark::voicehelper
