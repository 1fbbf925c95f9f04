#include "files/runner/runner.h"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "files/naming/kinds.h"
#include "files/runner/file_choices.h"

#include "files/runner/picture_choices.h"
#include "files/pdf/pdf_tools.h"
#include "files/bulk/organise.h"
#include "files/media/media.h"

namespace qf::runner {

namespace {

ActionResult outcome(Result<ActionResult> r) {
  if (r) return std::move(*r);
  return failed_action(std::move(r.error()));
}

constexpr std::array<std::string_view, 8> kOrganiseIds = {"org:date", "org:lower", "org:month", "org:num",
                                                          "org:dash", "org:type",  "org:dupes", "org:unzip"};

constexpr std::array<std::string_view, 6> kPdfIds = {"pdfx:merge",    "pdfx:split",           "pdfx:compress",
                                                     "pdfx:compress:strong", "pdfx:img:png", "pdfx:img:jpg"};

bool one_of(std::string_view id, std::span<const std::string_view> ids) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

ActionResult run_pdf_choice(std::string_view id, const std::vector<fs::path>& pdfs) {
  if (id == "pdfx:merge") return outcome(merge_pdfs(pdfs));
  if (id == "pdfx:split") return outcome(split_pdfs(pdfs));
  if (id.starts_with("pdfx:rot:")) return outcome(rotate_pdfs(pdfs, rotation_degrees_from_id(id)));
  if (id == "pdfx:compress") return outcome(compress_pdfs(pdfs, false));
  if (id == "pdfx:compress:strong") return outcome(compress_pdfs(pdfs, true));
  if (id == "pdfx:img:png") return outcome(pdf_pages_to_pictures(pdfs, "png"));
  if (id == "pdfx:img:jpg") return outcome(pdf_pages_to_pictures(pdfs, "jpg"));
  return failed_action(fmt::format("Unknown option: {}", id));
}

ActionResult run_picture_choice(const Choice& item, const std::vector<fs::path>& paths) {
  std::vector<fs::path> pictures = select_pictures(paths);
  if (pictures.empty()) return failed_action("That option only works on pictures.");
  if (item.id == "pdf:one") return make_one_pdf(pictures);
  if (auto choice = picture_choice(item)) return run_picture_batch(pictures, *choice);
  return failed_action(fmt::format("Unknown option: {}", item.id));
}

}  // namespace

ActionResult run_file_action(const Choice& choice, const std::vector<fs::path>& paths,
                             const ActionContext& context) {
  std::string_view id = choice.id;
  if (id == "act:path") return outcome(copy_paths(context.clipboard, paths));
  if (id == "act:zip") return outcome(zip_items(paths));
  if (id == "act:dup") return outcome(duplicate_files(paths));
  if (id == "act:folder") return outcome(move_into_new_folder(paths));
  if (one_of(id, kOrganiseIds)) {
    return bulk::run_organise_choice(std::string(id), paths);
  }
  if (one_of(id, kPdfIds) || id.starts_with("pdfx:rot:"))
    return run_pdf_choice(id, select_by_extension(paths, kPdfExtensions));
  if (id.starts_with("vid:") || id.starts_with("aud:")) {
    return media::run_media_choice(std::string(id), paths, context.tools_dir, context.notify);
  }
  return run_picture_choice(choice, paths);
}

}  // namespace qf::runner
