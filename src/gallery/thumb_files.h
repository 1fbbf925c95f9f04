#pragma once
// Previews kept as PNG files in a folder beside a store's list, one file a preview named by a
// 64-bit key ("<folder><16 hex digits>.png"), so that neither the list's writes nor the
// program's memory grow with the pictures kept. The list's "thumb" names the file relative to
// the list's own folder; lists written before hold data URLs there instead, which are put into
// files as they load.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qf::gallery {

struct ThumbFolder {
  std::string_view folder;  // relative to the list's folder, ending in "/"

  // "<folder><key as 16 hex digits>.png"
  std::string name(std::uint64_t key) const;
  // The key of a `thumb` that names a preview's file here; nothing for a data URL or anything
  // else, so a name from a store never reaches outside the folder.
  std::optional<std::uint64_t> key_of(std::string_view thumb) const;

  // Writes the PNG as the preview `name` in `base`, unless a file of its length is there
  // already (the name is its key). A batch isn't flushed file by file: `flush` says whether
  // this one is; sync() then brings the batch to the disk before a list that names it.
  Status write(const std::filesystem::path& base, const std::string& name, std::string_view png, bool flush) const;
  void sync(const std::filesystem::path& base) const;

  // Puts a data-URL preview into its file named by `key`, and names the file in its place. A
  // preview that isn't a PNG, or whose file can't be written, stays as it is: it is kept
  // either way. Whether it was moved.
  bool put_aside(const std::filesystem::path& base, std::optional<std::string>& thumb, std::uint64_t key,
                 bool flush) const;

  // The PNG bytes of a preview, from its file or its data URL; nothing when neither gives one.
  // Reads the disk: called with no store's lock held.
  std::optional<std::string> png(const std::filesystem::path& base, const std::string& thumb) const;

  // Deletes the preview's file, if `thumb` names one; failures are ignored.
  void remove(const std::filesystem::path& base, const std::string& thumb) const;
};

}  // namespace qf::gallery
