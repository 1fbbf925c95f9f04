#pragma once
// The content key of a copy: SipHash-1-3 with an all-zero key over the copy's kind and bytes,
// so that the same copy made twice is recognised without comparing the content.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qf::gallery {

class SipHasher13 {
 public:
  void write(const void* data, std::size_t size);
  void write(std::string_view bytes) { write(bytes.data(), bytes.size()); }
  void write_u64(std::uint64_t n);  // little-endian
  void write_u32(std::uint32_t n);  // little-endian
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t m);
  std::uint64_t v0_ = 0x736f6d6570736575ull, v1_ = 0x646f72616e646f6dull;
  std::uint64_t v2_ = 0x6c7967656e657261ull, v3_ = 0x7465646279746573ull;
  std::uint64_t tail_ = 0;  // bytes not yet compressed, little-endian
  std::size_t tail_len_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace qf::gallery
