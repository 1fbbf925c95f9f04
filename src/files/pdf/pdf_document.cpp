#include "files/pdf/pdf_document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string_view>

#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFSystemError.hh>
#include <qpdf/QPDFWriter.hh>

#include "common/os_file.h"
#include "common/safe_fs.h"
#include "common/store_file.h"
#include "common/text.h"
#include "files/naming/claimed_output.h"
#include "files/naming/naming.h"
#include "files/pdf/pdf_objects.h"

namespace qf {

namespace {

// Keeps the file's bytes alive for as long as qpdf reads from them.
struct LoadedPdf {
  std::shared_ptr<const std::string> bytes;
  std::shared_ptr<QPDF> pdf;
  ~LoadedPdf() { pdf.reset(); }
};

std::string name_text(const fs::path& path) { return utf8_lossy(path.filename().native()); }

std::string qpdf_error_text(const std::exception& e) {
  if (auto* exc = dynamic_cast<const QPDFExc*>(&e)) return exc->getMessageDetail();
  if (auto* sys = dynamic_cast<const QPDFSystemError*>(&e)) return os_error_text(sys->getErrno());
  return e.what();
}

const char* type_text(qpdf_object_type_e type) {
  switch (type) {
    case ::ot_boolean: return "Boolean";
    case ::ot_integer: return "Integer";
    case ::ot_real: return "Real";
    case ::ot_string: return "String";
    case ::ot_name: return "Name";
    case ::ot_array: return "Array";
    case ::ot_dictionary: return "Dictionary";
    case ::ot_stream: return "Stream";
    default: return "Null";
  }
}

constexpr const char* inherited_keys[] = {"/Resources", "/MediaBox", "/CropBox", "/Rotate"};

Result<std::shared_ptr<const std::string>> read_pdf_bytes(const fs::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return fail("Couldn't open {}: {}", name_text(path), os_error_text(errno));
  return std::make_shared<const std::string>(std::move(*bytes));
}

Result<std::shared_ptr<QPDF>> parse_pdf(const fs::path& path,
                                        std::shared_ptr<const std::string> bytes) {
  auto loaded = std::make_shared<LoadedPdf>();
  loaded->bytes = std::move(bytes);
  loaded->pdf = QPDF::create();
  try {
    loaded->pdf->setSuppressWarnings(true);
    // The Buffer only wraps the bytes; LoadedPdf owns them.
    auto* data = reinterpret_cast<unsigned char*>(const_cast<char*>(loaded->bytes->data()));
    auto source = std::make_shared<BufferInputSource>(path.filename().string(),
                                                      new Buffer(data, loaded->bytes->size()), true);
    loaded->pdf->processInputSource(source);
    // Reading the page tree here makes a broken one fail as opening, not half-way through a tool.
    loaded->pdf->getAllPages();
  } catch (const std::exception& e) {
    return fail(pdf_detail::open_failure(path, e));
  }
  return std::shared_ptr<QPDF>(loaded, loaded->pdf.get());
}

}  // namespace

namespace pdf_detail {

std::string open_failure(const fs::path& path, const std::exception& e) {
  if (auto* exc = dynamic_cast<const QPDFExc*>(&e)) {
    switch (exc->getErrorCode()) {
      // qpdf's own text ("invalid password") reads as if a password had been asked for.
      case qpdf_e_password: return password_failure(path);
      // Its texts for damage ("unable to find trailer dictionary while recovering damaged
      // file") describe its repair attempt, not the file.
      case qpdf_e_damaged_pdf:
      case qpdf_e_pages:
      case qpdf_e_object: return damaged_failure(path);
      default: break;
    }
  }
  return fmt::format("Couldn't open {}: {}", name_text(path), qpdf_error_text(e));
}

std::string password_failure(const fs::path& path) {
  return fmt::format("Couldn't open {}: it's protected by a password", name_text(path));
}

std::string damaged_failure(const fs::path& path) {
  return fmt::format("Couldn't open {}: it's damaged or is not a PDF", name_text(path));
}

std::string no_pages_failure(const fs::path& path) {
  return fmt::format("Couldn't open {}: no page of it can be read", name_text(path));
}

Result<std::vector<QPDFObjectHandle>> page_list(QPDF& pdf, const fs::path& path) {
  QPDFObjectHandle tree = pdf.getRoot().getKey("/Pages");
  if (!tree.isDictionary()) return fail(damaged_failure(path));
  std::vector<QPDFObjectHandle> pages = pdf.getAllPages();
  if (!pages.empty()) return pages;
  QPDFObjectHandle kids = tree.getKey("/Kids");
  QPDFObjectHandle count = tree.getKey("/Count");
  const bool truly_empty = kids.isArray() && kids.getArrayNItems() == 0 &&
                           (count.isNull() || (count.isInteger() && count.getIntValue() == 0));
  if (!truly_empty) return fail(no_pages_failure(path));
  return pages;
}

std::string stem_text(const fs::path& path) {
  std::string name = path.filename().native();
  if (name == "..") return utf8_lossy(name);
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return utf8_lossy(name);
  return utf8_lossy(std::string_view(name).substr(0, dot));
}

Status write_file_with(const fs::path& path, bool claimed, const std::function<void(FILE*)>& write) {
  auto failed = [&](std::string text) { return fail("Couldn't save {}: {}", name_text(path), std::move(text)); };
  // A claimed name is an empty file made for us a moment ago; anything else is created here.
  int fd = claimed ? ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC) : create_exclusive(path);
  if (fd < 0) return failed(os_error_text(errno));
  FILE* file = ::fdopen(fd, "wb");
  if (!file) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return failed(os_error_text(err));
  }
  std::string error;
  errno = 0;
  try {
    write(file);
  } catch (const std::exception& e) {
    error = qpdf_error_text(e);
  }
  // stdio remembers a failed write even when the final flush has nothing left to fail on.
  if (error.empty() && (std::fflush(file) != 0 || std::ferror(file))) error = os_error_text(errno ? errno : EIO);
  if (std::fclose(file) != 0 && error.empty()) error = os_error_text(errno);
  if (!error.empty()) {
    // The half-written file is ours and useless: take it away.
    ::unlink(path.c_str());
    return failed(std::move(error));
  }
  return {};
}

Status write_pdf(QPDF& pdf, const fs::path& path, const SaveLayout& layout, bool claimed) {
  return write_file_with(path, claimed, [&](FILE* file) {
    // The writer keeps the name's pointer to its end, its destructor included: the name is
    // made first so it is destroyed after the writer.
    const std::string name = path.filename().string();
    QPDFWriter writer(pdf);
    writer.setOutputFile(name.c_str(), file, false);
    // Streams go out as they are: compressing is a tool's decision, never the writer's.
    writer.setCompressStreams(false);
    writer.setDecodeLevel(qpdf_dl_none);
    writer.setPreserveUnreferencedObjects(layout.keep_unreferenced);
    writer.setObjectStreamMode(qpdf_o_preserve);
    writer.write();
  });
}

Result<fs::path> save_beside(QPDF& pdf, const fs::path& source, const std::string& word,
                             const SaveLayout& layout) {
  return save_beside_with(source, word, [&](const fs::path& path) { return write_pdf(pdf, path, layout, true); });
}

Result<fs::path> save_beside_with(const fs::path& source, const std::string& word,
                                  const std::function<Status(const fs::path&)>& write_claimed) {
  auto claimed = ClaimedOutput::beside(source, "pdf", word);
  if (!claimed)
    return fail("Couldn't save {}: {}", name_text(output_path_beside(source, "pdf", word)), claimed.error());
  QF_CHECK(write_claimed(claimed->path()));
  return claimed->path();
}

Result<fs::path> save_numbered(QPDF& pdf, const fs::path& wanted, const SaveLayout& layout) {
  auto claimed = ClaimedOutput::numbered(wanted);
  if (!claimed) return fail("Couldn't save {}: {}", name_text(wanted), claimed.error());
  QF_CHECK(write_pdf(pdf, claimed->path(), layout, true));
  return claimed->path();
}

}  // namespace pdf_detail

Result<std::shared_ptr<QPDF>> open_pdf(const fs::path& path) {
  QF_TRY(bytes, read_pdf_bytes(path));
  return parse_pdf(path, std::move(bytes));
}

Status save_pdf(QPDF& pdf, const fs::path& path) { return pdf_detail::write_pdf(pdf, path, {}, false); }

Result<QPDFObjectHandle> page_with_inherited_attributes(QPDF& pdf, QPDFObjGen page) {
  QPDFObjectHandle object;
  try {
    object = pdf.getObject(page);
    auto type = object.getTypeCode();
    if (type == ::ot_null || type == ::ot_reserved || type == ::ot_destroyed)
      return fail("object ID {} {} not found", page.getObj(), page.getGen());
    if (type != ::ot_dictionary)
      return fail("object has wrong type; expected type Dictionary but found type {}", type_text(type));
  } catch (const std::exception& e) {
    return fail("object ID {} {} not found", page.getObj(), page.getGen());
  }
  QPDFObjectHandle result = object.unsafeShallowCopy();
  pdf_detail::ObjGenSet visited{page};
  QPDFObjectHandle parent = result.getKey("/Parent");
  while (parent.isIndirect() && visited.insert(parent.getObjGen()).second) {
    if (!parent.isDictionary()) break;
    for (const char* key : inherited_keys) {
      if (!result.hasKey(key) && parent.hasKey(key)) result.replaceKey(key, parent.getKey(key));
    }
    parent = parent.getKey("/Parent");
  }
  return result;
}

}  // namespace qf
