// Merging PDFs: the sources are read side by side, and what their pages reach is written
// straight into the merged file, numbered afresh, without first being copied into a document
// of its own.
#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <qpdf/Buffer.hh>

#include "common/parallel.h"
#include "files/pdf/pdf_document.h"
#include "files/pdf/pdf_objects.h"
#include "files/pdf/pdf_tools.h"

namespace qf {

using namespace pdf_detail;

namespace {

constexpr const char* inherited_keys[] = {"/Resources", "/MediaBox", "/CropBox", "/Rotate"};

// The new page-tree root is object 1; each source's objects follow from `first`.
constexpr int kRoot = 1;

// The catalog, page-tree nodes and outlines of a source stay behind, and so does anything
// only they reach; a reference to one of them becomes null.
bool stays_behind(QPDFObjectHandle object) {
  QPDFObjectHandle dict = object.isStream() ? object.getDict() : object;
  if (!dict.isDictionary()) return false;
  QPDFObjectHandle type = dict.getKey("/Type");
  if (!type.isName()) return false;
  const std::string name = type.getName();
  return name == "/Catalog" || name == "/Pages" || name == "/Outlines" || name == "/Outline";
}

// One source of a merge, read and ready to write: its pages carry what they inherit, and its
// objects are the ones its pages reach, in the order they will be numbered.
struct MergeSource {
  std::shared_ptr<QPDF> pdf;
  std::vector<QPDFObjectHandle> pages;
  std::vector<QPDFObjectHandle> objects;
  std::unordered_map<QPDFObjGen, int, ObjGenHash> numbers;  // source id -> offset in `objects`
  ObjGenSet page_ids;
  int first = 0;  // the new number of objects[0]
  std::string text;  // the objects as written, once serialised
  std::vector<std::size_t> offsets;  // where each object starts in `text`
};

// Every indirect object the pages reach, except what stays behind and what doesn't exist.
void collect(MergeSource& source) {
  std::vector<QPDFObjectHandle> stack;
  auto visit = [&](QPDFObjectHandle child) {
    if (child.isIndirect()) {
      const QPDFObjGen id = child.getObjGen();
      if (source.numbers.contains(id)) return;
      // Marked as met before the checks, so each object is looked at once.
      source.numbers.emplace(id, -1);
      if (child.isNull() || child.isReserved() || child.isDestroyed() || stays_behind(child)) return;
      source.numbers[id] = static_cast<int>(source.objects.size());
      source.objects.push_back(child);
      stack.push_back(child);
    } else if (child.isArray() || child.isDictionary()) {
      stack.push_back(child);
    }
  };
  for (auto& page : source.pages) visit(page);
  while (!stack.empty()) {
    QPDFObjectHandle object = stack.back();
    stack.pop_back();
    const bool stream = object.isStream();
    if (stream) object = object.getDict();
    if (object.isArray()) {
      for (auto& item : object.aitems()) visit(item);
    } else if (object.isDictionary()) {
      for (auto item : object.ditems()) {
        // A page's parent is replaced by the new root, a stream's length by the real one.
        if (item.first == "/Parent" && source.page_ids.contains(object.getObjGen())) continue;
        if (stream && item.first == "/Length") continue;
        visit(item.second);
      }
    }
  }
  // What was met but isn't written isn't numbered.
  std::erase_if(source.numbers, [](const auto& entry) { return entry.second < 0; });
}

Result<MergeSource> prepare_merge_source(const fs::path& path) {
  try {
    QF_TRY(pdf, open_pdf(path));
    MergeSource source{std::move(pdf)};
    source.pages = source.pdf->getAllPages();
    for (auto& page : source.pages) {
      QF_TRY(full, page_with_inherited_attributes(*source.pdf, page.getObjGen()));
      for (const char* key : inherited_keys) {
        if (!page.hasKey(key) && full.hasKey(key)) page.replaceKey(key, full.getKey(key));
      }
      page.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
      source.page_ids.insert(page.getObjGen());
    }
    collect(source);
    // What the pages reach is exactly what the merged file keeps of this source, so its plain
    // streams are deflated here, side by side with the other sources.
    compress_streams(source.objects);
    return source;
  } catch (const std::exception& e) {
    return fail(open_failure(path, e));
  }
}

// PDF text of objects, their references given the merged file's numbers.
class Serialiser {
 public:
  Serialiser(const MergeSource& source, std::string& out) : source_(source), out_(out) {}

  void object(int number, QPDFObjectHandle object) {
    out_ += fmt::format("{} 0 obj\n", number);
    if (object.isStream()) {
      std::shared_ptr<Buffer> data = object.getRawStreamData();
      dictionary(object.getDict(), false, data->getSize());
      out_ += "\nstream\n";
      out_.append(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
      out_ += "\nendstream";
    } else if (object.isDictionary()) {
      dictionary(object, source_.page_ids.contains(object.getObjGen()), std::nullopt);
    } else {
      value(object, true);
    }
    out_ += "\nendobj\n";
  }

 private:
  void value(QPDFObjectHandle item, bool top = false) {
    if (item.isIndirect() && !top) {
      auto found = source_.numbers.find(item.getObjGen());
      if (found == source_.numbers.end()) {
        out_ += "null";
      } else {
        out_ += fmt::format("{} 0 R", source_.first + found->second);
      }
    } else if (item.isArray()) {
      out_ += "[";
      for (auto& element : item.aitems()) {
        out_ += ' ';
        value(element);
      }
      out_ += " ]";
    } else if (item.isDictionary()) {
      dictionary(item, false, std::nullopt);
    } else if (item.isNull() || item.isReserved() || item.isDestroyed()) {
      out_ += "null";
    } else {
      out_ += top ? item.unparseResolved() : item.unparse();
    }
  }

  // A dictionary; a page's gets the new root as its parent, a stream's its real length.
  void dictionary(QPDFObjectHandle dict, bool page, std::optional<std::size_t> length) {
    out_ += "<<";
    for (auto item : dict.ditems()) {
      if ((page && item.first == "/Parent") || (length && item.first == "/Length") || item.second.isNull()) continue;
      out_ += ' ';
      out_ += QPDFObjectHandle::newName(item.first).unparse();
      out_ += ' ';
      value(item.second);
    }
    if (page) out_ += fmt::format(" /Parent {} 0 R", kRoot);
    if (length) out_ += fmt::format(" /Length {}", *length);
    out_ += " >>";
  }

  const MergeSource& source_;
  std::string& out_;
};

void serialise(MergeSource& source) {
  source.offsets.reserve(source.objects.size());
  Serialiser serialiser(source, source.text);
  for (std::size_t i = 0; i < source.objects.size(); ++i) {
    source.offsets.push_back(source.text.size());
    serialiser.object(source.first + static_cast<int>(i), source.objects[i]);
  }
}

// The file: header, page-tree root, the sources' objects, catalog, then a cross-reference
// stream (the form of a newly made document) pointing at each.
void write_merged(FILE* file, const std::vector<Result<MergeSource>>& sources, const std::string& kids,
                  std::size_t page_count, int catalog) {
  std::vector<std::uint64_t> offsets;  // of objects 1, 2, ...
  std::uint64_t at = 0;
  auto put = [&](std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    at += bytes.size();
  };
  // The binary marker tells transfer programs that the file is not plain text.
  put("%PDF-1.7\n%\xbf\xf7\xa2\xfe\n");
  offsets.push_back(at);
  put(fmt::format("{} 0 obj\n<< /Type /Pages /Kids [{} ] /Count {} >>\nendobj\n", kRoot, kids, page_count));
  for (const auto& source : sources) {
    for (std::size_t offset : source->offsets) offsets.push_back(at + offset);
    put(source->text);
  }
  offsets.push_back(at);
  put(fmt::format("{} 0 obj\n<< /Type /Catalog /Pages {} 0 R >>\nendobj\n", catalog, kRoot));
  const int xref = catalog + 1;
  offsets.push_back(at);
  // Entries of 1 + width + 2 bytes: type, offset, generation; object 0 heads the free list.
  int width = 1;
  while (width < 8 && (at >> (8 * width)) != 0) ++width;
  std::string rows;
  auto row = [&](int type, std::uint64_t field, int generation) {
    rows += static_cast<char>(type);
    for (int b = width - 1; b >= 0; --b) rows += static_cast<char>((field >> (8 * b)) & 0xff);
    rows += static_cast<char>(generation >> 8);
    rows += static_cast<char>(generation & 0xff);
  };
  row(0, 0, 0xffff);
  for (std::uint64_t offset : offsets) row(1, offset, 0);
  std::random_device random;
  std::string id;
  for (int i = 0; i < 4; ++i) id += fmt::format("{:08x}", random());
  put(fmt::format("{} 0 obj\n<< /Type /XRef /Size {} /W [ 1 {} 2 ] /Root {} 0 R /ID [ <{}> <{}> ] /Length {} >>\nstream\n",
                  xref, xref + 1, width, catalog, id, id, rows.size()));
  put(rows);
  put("\nendstream\nendobj\n");
  put(fmt::format("startxref\n{}\n%%EOF\n", offsets.back()));
}

}  // namespace

Result<ActionResult> merge_pdfs(const PdfList& pdfs) {
  if (pdfs.size() < 2) return fail("Select two or more PDFs to merge");
  // Reading and parsing the sources is most of the work and each source is a document of its
  // own, so they are read side by side.
  std::vector<Result<MergeSource>> sources(pdfs.size());
  run_parallel(pdfs.size(), [&](std::size_t i) { sources[i] = prepare_merge_source(pdfs[i]); });
  // Tearing the documents down is work too; it is shared out the same way.
  auto release = [&] {
    run_parallel(sources.size(), [&](std::size_t i) {
      if (sources[i]) sources[i]->pdf.reset();
    });
  };
  Result<ActionResult> result;
  for (std::size_t i = 0; i < pdfs.size(); ++i) {
    if (!sources[i]) {
      result = fail(std::move(sources[i].error()));
      release();
      return result;
    }
  }
  // Numbers follow the root: each source's objects in turn, then the catalog.
  int next = kRoot + 1;
  std::string kids;
  std::size_t page_count = 0;
  for (auto& source : sources) {
    source->first = next;
    next += static_cast<int>(source->objects.size());
    for (auto& page : source->pages) kids += fmt::format(" {} 0 R", source->first + source->numbers.at(page.getObjGen()));
    page_count += source->pages.size();
  }
  // Writing out the objects reads streams the sources have not read yet, so a damaged one
  // still counts as the source being unreadable.
  std::vector<std::string> failures(pdfs.size());
  run_parallel(pdfs.size(), [&](std::size_t i) {
    try {
      serialise(*sources[i]);
    } catch (const std::exception& e) {
      failures[i] = open_failure(pdfs[i], e);
    }
  });
  auto failed = std::find_if(failures.begin(), failures.end(), [](const std::string& f) { return !f.empty(); });
  if (failed != failures.end()) {
    result = fail(std::move(*failed));
  } else {
    auto out = save_beside_with(pdfs.front(), "merged", [&](const fs::path& path) {
      return write_file_with(path, true, [&](FILE* file) { write_merged(file, sources, kids, page_count, next); });
    });
    if (out) {
      result = ActionResult{fmt::format("Merged {} PDFs ({} pages).", pdfs.size(), page_count), {*out}};
    } else {
      result = fail(std::move(out.error()));
    }
  }
  release();
  return result;
}

}  // namespace qf
