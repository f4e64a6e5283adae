#pragma once

// Text that is key material: its bytes are overwritten with zeros before
// its memory goes back to the allocator, so that a freed private key does
// not linger in the heap.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kestrune::base {

class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text);  // copies
  SecretString(const char* text) : SecretString(std::string_view(text)) {}
  SecretString(const std::string& text) : SecretString(std::string_view(text)) {}  // copies
  // Copies `text` and overwrites its bytes with zeros (its length stays):
  // the secret then lives here only.
  SecretString(std::string&& text);
  SecretString(const SecretString& other) : SecretString(other.view()) {}
  SecretString(SecretString&& other) noexcept : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}
  SecretString& operator=(const SecretString& other);
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString() { wipe(); }

  std::string_view view() const { return {bytes_.get(), size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Overwrites the text with zeros; the length stays.
  void wipe() noexcept;

  friend bool operator==(const SecretString& a, const SecretString& b) { return a.view() == b.view(); }
  friend bool operator==(const SecretString& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const SecretString& a, const char* b) { return a.view() == b; }
  friend bool operator==(const SecretString& a, const std::string& b) { return a.view() == b; }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
};

// Overwrites `bytes` with zeros in a way the compiler may not drop as a dead
// store.
void wipe_bytes(void* bytes, std::size_t size) noexcept;

// Wipes a buffer that held key material when the scope ends, on every path
// out of it: a string or vector of bytes, as long as it is then.
template <typename Buffer>
class WipeOnExit {
 public:
  explicit WipeOnExit(Buffer& buffer) noexcept : buffer_(buffer) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { wipe_bytes(buffer_.data(), buffer_.size() * sizeof(*buffer_.data())); }

 private:
  Buffer& buffer_;
};

}  // namespace kestrune::base
