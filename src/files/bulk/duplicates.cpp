// Moving duplicates aside. Files are grouped by size; only files that share their size are
// read, all files of one size in step, a piece at a time, so a file whose bytes differ from
// every other stops being read as soon as it is alone. Along the way each file's content key
// is computed and the pieces are compared byte for byte, so a key that happens to be equal
// for different content never moves a file that is not a copy.
#include "files/bulk/duplicates.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <functional>
#include <unordered_set>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "common/os_file.h"
#include "common/text.h"
#include "files/bulk/file_names.h"
#include "files/bulk/organise.h"

namespace qf::bulk {
namespace {

namespace fs = std::filesystem;

// ---- the walk ----

// Runs fn(0..n-1) on up to `threads` threads.
void parallel_for(std::size_t n, unsigned threads, const std::function<void(std::size_t)>& fn) {
  threads = unsigned(std::min<std::size_t>(threads, n));
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) fn(i);
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  for (auto& t : pool) t.join();
}

struct Listed {
  std::string path;
  struct stat st;
  bool is_link = false;
  std::ptrdiff_t folder = -1;  // the folder's listing, when it is the first way there
};

struct Folder {
  std::string path;
  std::vector<Listed> entries;
};

// The entries of one folder with their information, links followed; entries that can't be
// read are left out.
void list_folder(Folder& folder) {
  int fd = ::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  folder.entries.reserve(128);
  while (dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    Listed entry;
    if (::fstatat(::dirfd(dir), e->d_name, &entry.st, 0) != 0) continue;
    entry.is_link = e->d_type == DT_LNK;
    if (e->d_type == DT_UNKNOWN) {
      struct stat own;
      entry.is_link = ::fstatat(::dirfd(dir), e->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(own.st_mode);
    }
    entry.path.reserve(folder.path.size() + 1 + std::strlen(e->d_name));
    entry.path = folder.path;
    if (entry.path.back() != '/') entry.path += '/';
    entry.path += e->d_name;
    folder.entries.push_back(std::move(entry));
  }
  ::closedir(dir);
}

struct IdHash {
  std::size_t operator()(const std::pair<dev_t, ino_t>& id) const noexcept {
    return std::hash<std::uint64_t>()(std::uint64_t(id.second) * 0x9E3779B97F4A7C15ULL ^ std::uint64_t(id.first));
  }
};

// Folders are listed level by level, each level's folders in parallel; a folder met again
// (a link cycle, two links to one folder) is listed only the first time, in level order, so
// the walk always ends and gives the same list every time. The files are then put in
// depth-first listing order.
class Walk {
 public:
  explicit Walk(unsigned threads) : threads_(threads) {}

  std::vector<FoundFile> run(const std::vector<fs::path>& paths) {
    std::vector<Listed> top;
    for (const auto& raw : paths) {
      Listed item;
      item.path = without_trailing_slash(raw).native();
      if (item.path.empty()) continue;
      struct stat own;
      if (::stat(item.path.c_str(), &item.st) != 0) continue;
      item.is_link = ::lstat(item.path.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
      top.push_back(std::move(item));
    }
    std::vector<std::size_t> level;
    claim_folders(top, level);
    while (!level.empty()) {
      parallel_for(level.size(), threads_, [&](std::size_t i) { list_folder(folders_[level[i]]); });
      std::vector<std::size_t> next;
      for (auto index : level) claim_folders(folders_[index].entries, next);
      level = std::move(next);
    }
    for (auto& item : top) emit(item);
    drop_second_ways();
    return std::move(files_);
  }

 private:
  void claim_folders(std::vector<Listed>& entries, std::vector<std::size_t>& level) {
    for (auto& entry : entries) {
      if (!S_ISDIR(entry.st.st_mode) || !seen_folders_.emplace(entry.st.st_dev, entry.st.st_ino).second) continue;
      entry.folder = std::ptrdiff_t(folders_.size());
      level.push_back(folders_.size());
      folders_.push_back({entry.path, {}});
    }
  }

  void emit(Listed& item) {
    if (item.folder >= 0) {
      for (auto& entry : folders_[std::size_t(item.folder)].entries) emit(entry);
    } else if (S_ISREG(item.st.st_mode)) {
      files_.push_back({std::move(item.path), std::uint64_t(item.st.st_size), item.st.st_dev, item.st.st_ino,
                        item.st.st_mtim});
      through_link_.push_back(item.is_link);
    }
  }

  // A file reached twice (through a link, by a second name, or named in the selection beside
  // a folder that holds it) is listed once, preferring a real name over a link.
  void drop_second_ways() {
    std::unordered_map<std::pair<dev_t, ino_t>, std::size_t, IdHash> first;
    first.reserve(files_.size());
    std::vector<FoundFile> kept;
    kept.reserve(files_.size());
    std::vector<bool> kept_link;
    for (std::size_t i = 0; i < files_.size(); ++i) {
      auto [it, fresh] = first.emplace(std::make_pair(files_[i].device, files_[i].inode), kept.size());
      if (!fresh) {
        if (kept_link[it->second] && !through_link_[i]) {
          kept[it->second].path = std::move(files_[i].path);
          kept_link[it->second] = false;
        }
        continue;
      }
      kept.push_back(std::move(files_[i]));
      kept_link.push_back(through_link_[i]);
    }
    files_ = std::move(kept);
  }

  unsigned threads_;
  std::vector<Folder> folders_;
  std::unordered_set<std::pair<dev_t, ino_t>, IdHash> seen_folders_;
  std::vector<FoundFile> files_;
  std::vector<bool> through_link_;
};

unsigned default_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 8u); }

// ---- the content key and the comparison ----

constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
using Key = std::array<std::uint64_t, 4>;
constexpr Key kSeeds = {0xcbf29ce484222325ULL, 0x84222325cbf29ce4ULL, 0x09ce4842223cbf25ULL, 0x2325cbf29ce48422ULL};

// Feeds bytes that start at a file offset divisible by 4 (every piece but the last is a
// multiple of 4 long, so each piece starts on lane 0).
void feed(Key& key, const unsigned char* p, std::size_t n) {
  std::uint64_t a = key[0], b = key[1], c = key[2], d = key[3];
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    a = (a ^ p[i]) * kFnvPrime;
    b = (b ^ p[i + 1]) * kFnvPrime;
    c = (c ^ p[i + 2]) * kFnvPrime;
    d = (d ^ p[i + 3]) * kFnvPrime;
  }
  std::uint64_t* lanes[4] = {&a, &b, &c, &d};
  for (std::size_t lane = 0; i < n; ++i, ++lane) *lanes[lane] = (*lanes[lane] ^ p[i]) * kFnvPrime;
  key = {a, b, c, d};
}

struct Member {
  std::uint32_t file;  // index into the walk's list
  Key key = kSeeds;
  int fd = -1;
};

constexpr std::size_t kMaxPiece = 65536;
constexpr std::size_t kBufferBudget = 16u << 20;
constexpr std::size_t kKeepOpen = 64;  // larger groups reopen their files for every piece

// Reads [offset, offset + n) of the member's file; false when the file can't be read or has
// become shorter. A file that grew is caught after its last piece.
bool read_piece(Member& m, const FoundFile& f, std::uint64_t offset, unsigned char* out, std::size_t n,
                bool keep_open) {
  if (m.fd < 0) {
    m.fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (m.fd < 0) return false;
  }
  // The last piece asks for one byte more: getting it means the file grew since the walk.
  const bool last = offset + n == f.size;
  const std::size_t want = last ? n + 1 : n;
  const ssize_t r = pread_fully(m.fd, out, want, static_cast<off_t>(offset));
  const std::size_t got = r < 0 ? 0 : static_cast<std::size_t>(r);
  if (!keep_open) {
    ::close(m.fd);
    m.fd = -1;
  }
  return got == n;
}

void close_member(Member& m) {
  if (m.fd >= 0) ::close(m.fd);
  m.fd = -1;
}

constexpr std::size_t kLockstepLimit = 32u << 20;  // bytes of pieces one group may hold at once

// Whether two files of one size hold the same bytes.
bool same_bytes(const FoundFile& a, const FoundFile& b) {
  std::vector<unsigned char> left(kMaxPiece + 1), right(kMaxPiece + 1);
  Member ma{0}, mb{0};
  bool same = true;
  for (std::uint64_t offset = 0; same && offset < a.size; offset += kMaxPiece) {
    std::size_t n = std::size_t(std::min<std::uint64_t>(kMaxPiece, a.size - offset));
    same = read_piece(ma, a, offset, left.data(), n, true) && read_piece(mb, b, offset, right.data(), n, true) &&
           std::memcmp(left.data(), right.data(), n) == 0;
  }
  close_member(ma);
  close_member(mb);
  return same;
}

// A group too large to read in step: each file's content key, the files read whole one
// after another, then every set of equal keys checked against its first file byte for byte.
void identical_sets_by_key(const std::vector<FoundFile>& files, const std::vector<std::uint32_t>& group,
                           std::vector<std::vector<std::uint32_t>>& out) {
  std::map<Key, std::vector<std::uint32_t>> by_key;
  std::vector<unsigned char> buffer(kMaxPiece + 1);
  for (auto index : group) {
    const FoundFile& f = files[index];
    Member m{index};
    bool whole = true;
    for (std::uint64_t offset = 0; whole && offset < f.size; offset += kMaxPiece) {
      std::size_t n = std::size_t(std::min<std::uint64_t>(kMaxPiece, f.size - offset));
      whole = read_piece(m, f, offset, buffer.data(), n, true);
      if (whole) feed(m.key, buffer.data(), n);
    }
    close_member(m);
    if (whole) by_key[m.key].push_back(index);
  }
  for (auto& [key, members] : by_key) {
    while (members.size() >= 2) {
      std::vector<std::uint32_t> same{members.front()}, rest;
      for (std::size_t i = 1; i < members.size(); ++i) {
        (same_bytes(files[members.front()], files[members[i]]) ? same : rest).push_back(members[i]);
      }
      if (same.size() >= 2) out.push_back(std::move(same));
      members = std::move(rest);
    }
  }
}

// Splits one size group into the sets of byte-identical files.
void identical_sets(const std::vector<FoundFile>& files, const std::vector<std::uint32_t>& group,
                    std::vector<std::vector<std::uint32_t>>& out) {
  const std::uint64_t size = files[group.front()].size;
  if (group.size() * (std::min<std::uint64_t>(size, 4096) + 1) > kLockstepLimit) {
    return identical_sets_by_key(files, group, out);
  }
  std::size_t piece = std::clamp<std::size_t>((kBufferBudget / group.size()) & ~std::size_t(4095), 4096, kMaxPiece);
  piece = std::size_t(std::min<std::uint64_t>(piece, size));
  const bool keep_open = group.size() <= kKeepOpen;
  // One buffer per worker, grown when needed and never cleared: every byte compared was read.
  thread_local std::unique_ptr<unsigned char[]> buffer_memory;
  thread_local std::size_t buffer_size = 0;
  const std::size_t stride = piece + 1;  // room for the byte that tells a file grew
  if (buffer_size < group.size() * stride) {
    buffer_size = group.size() * stride;
    buffer_memory.reset(new unsigned char[buffer_size]);
  }
  unsigned char* const buffer = buffer_memory.get();

  std::vector<std::vector<Member>> parts(1);
  for (auto index : group) parts[0].push_back({index});
  for (std::uint64_t offset = 0; !parts.empty(); offset += piece) {
    if (offset >= size) {
      for (auto& part : parts) {
        std::vector<std::uint32_t> set;
        for (auto& m : part) {
          close_member(m);
          set.push_back(m.file);
        }
        out.push_back(std::move(set));
      }
      break;
    }
    const std::size_t n = std::size_t(std::min<std::uint64_t>(piece, size - offset));
    std::vector<std::vector<Member>> next;
    for (auto& part : parts) {
      std::vector<Member> alive;
      std::vector<const unsigned char*> data;
      for (auto& m : part) {
        unsigned char* slot = buffer + alive.size() * stride;
        if (!read_piece(m, files[m.file], offset, slot, n, keep_open)) {
          close_member(m);
          continue;
        }
        feed(m.key, slot, n);
        alive.push_back(m);
        data.push_back(slot);
      }
      // Equal running keys first, then equal bytes: each run of equal keys splits into the
      // members whose pieces match byte for byte.
      std::vector<std::size_t> order(alive.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::stable_sort(order.begin(), order.end(), [&](auto x, auto y) { return alive[x].key < alive[y].key; });
      std::vector<std::vector<Member>> split;
      std::vector<const unsigned char*> reps;
      std::size_t run_start = 0;
      for (std::size_t k = 0; k < order.size(); ++k) {
        Member& m = alive[order[k]];
        if (k > 0 && alive[order[k - 1]].key != m.key) run_start = split.size();
        bool placed = false;
        for (std::size_t s = run_start; s < split.size() && !placed; ++s) {
          if (std::memcmp(reps[s], data[order[k]], n) == 0) {
            split[s].push_back(m);
            placed = true;
          }
        }
        if (!placed) {
          split.push_back({m});
          reps.push_back(data[order[k]]);
        }
      }
      for (auto& s : split) {
        if (s.size() < 2) {
          close_member(s.front());
          continue;
        }
        // Keep the walk order inside a set.
        std::sort(s.begin(), s.end(), [](const Member& x, const Member& y) { return x.file < y.file; });
        next.push_back(std::move(s));
      }
    }
    parts = std::move(next);
  }
}

bool older(const FoundFile& a, const FoundFile& b) {
  if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec < b.modified.tv_sec;
  return a.modified.tv_nsec < b.modified.tv_nsec;
}

}  // namespace

std::vector<FoundFile> collect_files_recursive(const std::vector<fs::path>& paths, unsigned threads) {
  return Walk(threads == 0 ? default_threads() : threads).run(paths);
}

std::vector<std::vector<FoundFile>> duplicate_groups(const std::vector<fs::path>& paths, unsigned threads) {
  if (threads == 0) threads = default_threads();
  std::vector<FoundFile> files = collect_files_recursive(paths, threads);

  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> by_size;
  for (std::uint32_t i = 0; i < files.size(); ++i) {
    if (files[i].size > 0) by_size[files[i].size].push_back(i);
  }
  std::vector<std::vector<std::uint32_t>> work;
  for (auto& [size, group] : by_size) {
    if (group.size() >= 2) work.push_back(std::move(group));
  }
  // Largest reads first, so the workers finish together.
  std::sort(work.begin(), work.end(), [&](const auto& a, const auto& b) {
    return files[a[0]].size * a.size() > files[b[0]].size * b.size();
  });

  std::vector<std::vector<std::vector<std::uint32_t>>> found(work.size());
  parallel_for(work.size(), threads, [&](std::size_t i) { identical_sets(files, work[i], found[i]); });

  std::vector<std::vector<std::uint32_t>> sets;
  for (auto& f : found) {
    for (auto& s : f) sets.push_back(std::move(s));
  }
  std::sort(sets.begin(), sets.end(), [](const auto& a, const auto& b) { return a.front() < b.front(); });
  std::vector<std::vector<FoundFile>> groups;
  for (const auto& s : sets) {
    std::vector<FoundFile> group;
    for (auto i : s) group.push_back(files[i]);
    std::stable_sort(group.begin(), group.end(), older);
    groups.push_back(std::move(group));
  }
  return groups;
}

Result<ActionResult> find_duplicates(const Selection& selection) {
  std::size_t moved = 0;
  std::vector<fs::path> folders;
  for (const auto& group : duplicate_groups(selection)) {
    for (std::size_t i = 1; i < group.size(); ++i) {
      const fs::path file = group[i].path;
      fs::path folder = file.parent_path() / "Duplicates";
      QF_CHECK(make_folders(folder));
      QF_CHECK(rename_to_free_name(file, folder / file.filename()));
      ++moved;
      folders.push_back(folder);
    }
  }
  if (moved == 0) return ActionResult{"No duplicates found.", {}};
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  return ActionResult{fmt::format("Found {}; moved into \"Duplicates\".", count_noun(moved, "duplicate")),
                      std::move(folders)};
}

}  // namespace qf::bulk
