#pragma once
// Object-level steps the PDF tools share; not for use outside src/files/pdf.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include "common/result.h"

namespace qf::pdf_detail {

namespace fs = std::filesystem;

struct ObjGenHash {
  size_t operator()(const QPDFObjGen& og) const noexcept {
    return std::hash<long long>()((static_cast<long long>(og.getObj()) << 16) ^ og.getGen());
  }
};
using ObjGenSet = std::unordered_set<QPDFObjGen, ObjGenHash>;

// How a document goes to disk.
struct SaveLayout {
  // Rotation changes nothing else, so it keeps even the objects nothing refers to.
  bool keep_unreferenced = false;
};

// Creates `path` like write_pdf below and lets `write` fill it; a write error, an exception
// from `write` or a failed flush removes the file again ("Couldn't save {name}: {error}").
Status write_file_with(const fs::path& path, bool claimed, const std::function<void(FILE*)>& write);

// Writes the document to `path`: a file claimed for it by the naming functions (created empty a
// moment ago) when `claimed`, else a new file created exclusively. A failed write removes it.
Status write_pdf(QPDF& pdf, const fs::path& path, const SaveLayout& layout, bool claimed);

// Writes to the first free "{stem} ({word}).pdf" beside `source`, claimed exclusively.
Result<fs::path> save_beside(QPDF& pdf, const fs::path& source, const std::string& word,
                             const SaveLayout& layout = {});

// The same for a file written by `write_claimed` (given the claimed path).
Result<fs::path> save_beside_with(const fs::path& source, const std::string& word,
                                  const std::function<Status(const fs::path&)>& write_claimed);

// Writes to `wanted` or its first free numbered form, claimed exclusively.
Result<fs::path> save_numbered(QPDF& pdf, const fs::path& wanted, const SaveLayout& layout = {});

// What a pruning changed, so one document can give many page files: each is written from the
// pruned document, which is then put back as it was.
class ChangeLog {
 public:
  void array_replaced(QPDFObjectHandle array, std::vector<QPDFObjectHandle> old_items);
  void key_removed(QPDFObjectHandle dict, const std::string& key, QPDFObjectHandle old_value);
  // Sets the key, remembering what was there.
  void set_key(QPDFObjectHandle dict, const std::string& key, QPDFObjectHandle value);
  // Undoes every change, newest first.
  void restore();

 private:
  struct Change {
    QPDFObjectHandle container;
    std::string key;  // empty for an array
    std::vector<QPDFObjectHandle> old_items;
    QPDFObjectHandle old_value;  // uninitialised when the key was absent
  };
  std::vector<Change> changes_;
};

// Walks every object reachable from the trailer, taking out each array element and dictionary
// entry that refers to one of `removed` (never entering those), recording the changes in `log`
// when one is given. Returns the indirect objects reached, in the order met.
std::vector<QPDFObjectHandle> prune_and_collect(QPDF& pdf, const ObjGenSet& removed = {},
                                                ChangeLog* log = nullptr);

// The same walk from `start` instead of the trailer; `start` counts as reached when indirect.
std::vector<QPDFObjectHandle> prune_and_collect_from(QPDFObjectHandle start, const ObjGenSet& removed = {},
                                                     ChangeLog* log = nullptr);

// Deflates (zlib, level 9) every stream among `objects` that has no filter, when that saves
// more than 19 bytes.
void compress_streams(const std::vector<QPDFObjectHandle>& objects);

// "Couldn't open {name}: {qpdf's text}": qpdf reads lazily, so a damaged object may surface
// in any step after loading, and that still means the file could not be read.
// A PDF that asks for a password to be read, and one that is damaged or no PDF at all, get the
// same sentence from every PDF choice, whichever library found out.
std::string open_failure(const fs::path& path, const std::exception& e);
std::string password_failure(const fs::path& path);
std::string damaged_failure(const fs::path& path);
// A PDF in which the reader finds no page: there is nothing any page choice could be made of.
std::string no_pages_failure(const fs::path& path);

// The pages of `pdf` (read from `path`) in page order, as every page choice counts them. A
// document without a page tree is damaged; one whose tree claims pages that can't be found is
// refused with no_pages_failure; only a tree that is truly empty gives no pages. qpdf may throw.
Result<std::vector<QPDFObjectHandle>> page_list(QPDF& pdf, const fs::path& path);

// The file name's stem as text: up to the last dot, the whole name when its only dot leads;
// bytes that are not UTF-8 become U+FFFD.
std::string stem_text(const fs::path& path);

}  // namespace qf::pdf_detail
