#include "files/runner/picture_choices.h"

#include <mutex>

#include <fmt/format.h>

#include "common/text.h"
#include "files/images/pictures_to_pdf.h"
#include "files/runner/batch.h"

namespace qf::runner {

namespace {

std::string_view after(std::string_view id, std::string_view prefix) { return id.substr(prefix.size()); }

}  // namespace

ImageOptions picture_options_default(std::string format) {
  ImageOptions o;
  o.format = std::move(format);
  o.quality = 85;
  return o;
}

std::optional<std::uint64_t> read_unsigned(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<PictureChoice> picture_choice(const Choice& item) {
  std::string_view id = item.id;
  std::string label(item.label);
  std::string hint(item.hint);
  if (id.starts_with("fmt:")) {
    return PictureChoice{picture_options_default(std::string(after(id, "fmt:"))), fmt::format("Converted to {}:", label)};
  }
  if (id.starts_with("w:")) {
    ImageOptions o = picture_options_default("same");
    if (auto n = read_unsigned(after(id, "w:"), UINT32_MAX)) o.max_width = static_cast<std::uint32_t>(*n);
    o.quality = 82;
    o.tag = label;
    return PictureChoice{o, fmt::format("Shrunk to {}:", hint)};
  }
  if (id.starts_with("kb:")) {
    ImageOptions o = picture_options_default("jpg");
    if (auto n = read_unsigned(after(id, "kb:"), UINT64_MAX / 1000)) o.target_bytes = *n * 1000;
    o.tag = fmt::format("under {}", label);
    return PictureChoice{o, fmt::format("Compressed under {}:", label)};
  }
  if (id.starts_with("rot:")) {
    ImageOptions o = picture_options_default("same");
    o.quality = 92;
    o.transform = std::string(after(id, "rot:"));
    o.tag = utf8_lower(label);
    return PictureChoice{o, "Rotated"};
  }
  if (id == "strip") {
    ImageOptions o = picture_options_default("same");
    o.quality = 92;
    o.tag = "no location";
    return PictureChoice{o, "Removed location from"};
  }
  if (id == "pdf:each") return PictureChoice{picture_options_default("pdf"), "Made PDFs of"};
  return std::nullopt;
}

ActionResult run_picture_batch(const std::vector<fs::path>& pictures, const PictureChoice& choice) {
  std::vector<ConvertResult> slots(pictures.size());
  std::mutex slots_mutex;
  // The real path goes to the engine, so a name that is not valid UTF-8 still converts.
  run_parallel(pictures.size(), [&](std::size_t i) {
    ConvertResult r = convert_picture(pictures[i], choice.options);
    std::lock_guard lock(slots_mutex);
    slots[i] = std::move(r);
  });

  ActionResult result;
  std::optional<std::string> first_error;
  for (const auto& slot : slots) {
    if (slot.output) result.created.emplace_back(*slot.output);
    if (slot.error && !first_error) first_error = *slot.error;
  }
  std::size_t ok = result.created.size();
  std::size_t failed = slots.size() - ok;
  result.failed = failed;
  const char* s = ok == 1 ? "" : "s";
  result.message = failed == 0 ? fmt::format("{} {} file{}.", choice.verb, ok, s)
                               : fmt::format("{} {} file{}, {} failed. First error: {}", choice.verb, ok, s,
                                             failed, first_error.value_or(""));
  return result;
}

ActionResult make_one_pdf(const std::vector<fs::path>& pictures) {
  fs::path name_source = pictures.front().parent_path() / "Images";
  auto made = pictures_to_pdf_beside(pictures, name_source);
  if (!made) return failed_action(fmt::format("Couldn't make the PDF: {}", made.error()));
  return ActionResult{fmt::format("Made a {}-page PDF.", pictures.size()), {*made}};
}

}  // namespace qf::runner
