#pragma once
// The hash behind the embedded page table's perfect index; shared by the build step that lays
// the table out and the lookup that reads it.
#include <cstdint>
#include <string_view>

namespace qf::framework {

// FNV-1a, started from a seed the build step picks so that every key gets its own slot.
constexpr std::uint32_t page_hash(std::string_view key, std::uint32_t seed) {
  std::uint32_t h = 2166136261u ^ (seed * 16777619u);
  for (unsigned char c : key) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

}  // namespace qf::framework
