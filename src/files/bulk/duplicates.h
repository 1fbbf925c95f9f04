#pragma once
// Finding files with identical content among the selected files and everything inside the
// selected folders.
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace qf::bulk {

struct FoundFile {
  std::string path;
  std::uint64_t size = 0;
  dev_t device = 0;
  ino_t inode = 0;
  timespec modified{};
};

// Every plain file under the paths, depth first in listing order. Links are followed; a
// folder reached twice (a link cycle, or two links to one folder) is walked once, and a
// file reached twice (hard links, links to files) is listed once, under a real name when it
// has one. Folders are listed by up to `threads` workers (0: one per core, at most 8).
std::vector<FoundFile> collect_files_recursive(const std::vector<std::filesystem::path>& paths,
                                               unsigned threads = 0);

// The sets of files with identical content (equal size, equal content key and equal bytes),
// each oldest first, the sets in walk order. Empty files never count. The reading uses up to
// `threads` workers (0: one per core, at most 8).
std::vector<std::vector<FoundFile>> duplicate_groups(const std::vector<std::filesystem::path>& paths,
                                                     unsigned threads = 0);

}  // namespace qf::bulk
