/*
 * Hashes a stream of bytes to 64 bits: writes gather bytes into little-endian words, each full
 * word is mixed into four state words, and finishing mixes in what is left. How the bytes are
 * split between writes doesn't change the result, so callers must hash lengths or separators
 * themselves.
 */
#include "gallery/clip_key.h"

#include <bit>

namespace qf::gallery {

namespace {

inline void round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
  v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
  v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
  v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
}

}  // namespace

void SipHasher13::compress(std::uint64_t m) {
  v3_ ^= m;
  round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

void SipHasher13::write(const void* data, std::size_t size) {
  auto p = static_cast<const unsigned char*>(data);
  length_ += size;
  // Tops up an earlier write's tail first: with 3 bytes pending, 10 new ones complete a word and
  // leave 5.
  while (size > 0 && tail_len_ > 0) {
    tail_ |= std::uint64_t(*p++) << (8 * tail_len_);
    --size;
    if (++tail_len_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
  }
  for (; size >= 8; size -= 8, p += 8) {
    std::uint64_t m = 0;
    for (int i = 7; i >= 0; --i) m = (m << 8) | p[i];
    compress(m);
  }
  for (; size > 0; --size) tail_ |= std::uint64_t(*p++) << (8 * tail_len_++);
}

void SipHasher13::write_u64(std::uint64_t n) {
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(n >> (8 * i));
  write(b, 8);
}

void SipHasher13::write_u32(std::uint32_t n) {
  unsigned char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(n >> (8 * i));
  write(b, 4);
}

std::uint64_t SipHasher13::finish() const {
  // Works on copies, so more can be written afterwards.
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // The tail holds at most 7 bytes, leaving the top byte for the length modulo 256.
  std::uint64_t m = tail_ | (length_ << 56);
  v3 ^= m;
  round(v0, v1, v2, v3);
  v0 ^= m;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace qf::gallery
