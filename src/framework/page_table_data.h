#pragma once
// The generated page table (see tools/pack_pages.cpp). Only page_table.cpp reads it.
#include <cstddef>
#include <cstdint>

namespace qf::framework::generated {

struct PageSlot {
  const char* key;              // nullptr for an empty slot
  const unsigned char* stored;  // one Brotli stream
  std::size_t stored_size;
  std::size_t plain_size;
};

extern const PageSlot page_slots[];
extern const std::uint32_t page_slot_count;
extern const std::uint32_t page_hash_seed;

}  // namespace qf::framework::generated
