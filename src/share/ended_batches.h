#pragma once
// Arriving batches this PC ended itself, and why: a later item of one is refused with that
// reason rather than opening the batch afresh, where it could never complete. Kept per sending
// address and in all within small fixed bounds, whatever strangers send.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qf::share {

enum class EndedFor {
  idle,  // its items stopped coming
  pace,  // its items stopped coming after its last body came too slowly
};

class EndedBatches {
 public:
  // An address keeps its newest few; past the bound in all, the address holding the most gives
  // up its oldest, so a flood from many addresses can't push out one that holds little.
  static constexpr std::size_t kPerAddress = 8;
  static constexpr std::size_t kInAll = 256 * kPerAddress;

  void remember(const std::string& address, const std::string& id, EndedFor why);
  std::optional<EndedFor> find(const std::string& address, const std::string& id) const;
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string address, id;
    EndedFor why;
    std::uint64_t made;  // older entries give way first
  };
  // Drops the oldest entry of `address`.
  void drop_oldest(const std::string& address);

  std::vector<Entry> entries_;
  std::map<std::string, std::size_t> per_address_;
  std::uint64_t made_ = 0;
};

}  // namespace qf::share
