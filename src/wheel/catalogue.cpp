#include "wheel/catalogue.h"

#include <algorithm>

#include <fmt/format.h>

#include "files/naming/kinds.h"

namespace qf::wheel {

namespace {

constexpr WheelItem leaf(std::string_view id, std::string_view label, std::string_view hint) {
  return WheelItem{id, label, hint, {}};
}
constexpr WheelItem group(std::string_view label, std::string_view hint,
                          std::span<const WheelItem> children) {
  return WheelItem{"", label, hint, children};
}

constexpr WheelItem kImage[] = {leaf("fmt:png", "PNG", "lossless"), leaf("fmt:jpg", "JPG", "small photo"),
                                leaf("fmt:webp", "WebP", "for the web")};
constexpr WheelItem kPdfMake[] = {leaf("pdf:one", "One PDF", "all together"),
                                  leaf("pdf:each", "PDF each", "one per image")};
constexpr WheelItem kMoreFormats[] = {leaf("fmt:ico", "ICO", "icon"), leaf("fmt:gif", "GIF", "old-school"),
                                      leaf("fmt:tiff", "TIFF", "for print"), leaf("fmt:bmp", "BMP", "plain")};
constexpr WheelItem kConvert[] = {group("Image", "common", kImage), group("PDF", "document", kPdfMake),
                                  group("More", "formats", kMoreFormats)};

constexpr WheelItem kShrink[] = {leaf("w:3840", "4K", "3840 px"), leaf("w:1920", "Full HD", "1920 px"),
                                 leaf("w:1280", "HD", "1280 px"), leaf("w:800", "Small", "800 px"),
                                 leaf("w:400", "Tiny", "400 px")};
constexpr WheelItem kCompress[] = {leaf("kb:5000", "5 MB", "as JPG"), leaf("kb:2000", "2 MB", "as JPG"),
                                   leaf("kb:1000", "1 MB", "as JPG"), leaf("kb:500", "500 KB", "as JPG"),
                                   leaf("kb:200", "200 KB", "as JPG")};
constexpr WheelItem kRotate[] = {leaf("rot:rot270", "Left", "90°"), leaf("rot:rot90", "Right", "90°"),
                                 leaf("rot:rot180", "Upside", "180°"), leaf("rot:fliph", "Mirror", "flip")};
constexpr WheelItem kTools[] = {group("Shrink", "smaller size", kShrink),
                                group("Compress", "smaller file", kCompress),
                                group("Rotate", "turn / flip", kRotate), leaf("strip", "Clean", "remove location")};

constexpr WheelItem kPdfToImages[] = {leaf("pdfx:img:png", "PNG", "sharp"), leaf("pdfx:img:jpg", "JPG", "smaller")};
constexpr WheelItem kPdfRotate[] = {leaf("pdfx:rot:270", "Left", "90°"), leaf("pdfx:rot:90", "Right", "90°"),
                                    leaf("pdfx:rot:180", "Upside", "180°")};
constexpr WheelItem kPdfCompress[] = {leaf("pdfx:compress", "Light", "same quality"),
                                      leaf("pdfx:compress:strong", "Strong", "smaller pictures")};
// Merge comes first so the one-PDF variant is the same list without its head.
constexpr WheelItem kPdf[] = {leaf("pdfx:merge", "Merge", "into one"), leaf("pdfx:split", "Split", "one per page"),
                              group("To images", "each page", kPdfToImages), group("Rotate", "all pages", kPdfRotate),
                              group("Compress", "smaller file", kPdfCompress)};

constexpr WheelItem kVideoConvert[] = {leaf("vid:webm", "WebM", "for the web"), leaf("vid:mp4", "MP4", "plays anywhere"),
                                       leaf("vid:gif", "GIF", "short loop"), leaf("aud:mp3", "MP3", "sound only")};
constexpr WheelItem kVideoShrink[] = {leaf("vid:h:1080", "1080p", "Full HD"), leaf("vid:h:720", "720p", "HD"),
                                      leaf("vid:h:480", "480p", "small")};
constexpr WheelItem kVideoCompress[] = {leaf("vid:crf:26", "Light", "looks the same"),
                                        leaf("vid:crf:30", "Medium", "good balance"),
                                        leaf("vid:crf:34", "Strong", "for sharing")};
constexpr WheelItem kVideoRotate[] = {leaf("vid:rot:left", "Left", "90°"), leaf("vid:rot:right", "Right", "90°")};
constexpr WheelItem kVideo[] = {group("Convert", "file type", kVideoConvert), group("Shrink", "smaller size", kVideoShrink),
                                group("Compress", "smaller file", kVideoCompress), leaf("vid:trim", "Trim", "cut start / end"),
                                leaf("vid:mute", "Mute", "remove sound"), group("Rotate", "turn", kVideoRotate)};

constexpr WheelItem kAudioConvert[] = {leaf("aud:wav", "WAV", "uncompressed"), leaf("aud:mp3", "MP3", "plays anywhere"),
                                       leaf("aud:m4a", "M4A", "Apple / small"), leaf("aud:flac", "FLAC", "lossless")};
constexpr WheelItem kAudio[] = {group("Convert", "file type", kAudioConvert), leaf("aud:norm", "Even volume", "same loudness")};

constexpr WheelItem kSend[] = {leaf("act:phone", "Phone", "pick up there"), leaf("act:send", "Chat", "copy & open")};
constexpr WheelItem kActions[] = {leaf("act:path", "Copy path", "to clipboard"), leaf("act:zip", "Zip", "one archive"),
                                  leaf("act:dup", "Duplicate", "make a copy"), leaf("act:folder", "New folder", "move into it"),
                                  leaf("act:save", "Gallery", "keep in Alt+V"), group("Send", "phone or chat", kSend)};

constexpr WheelItem kRename[] = {leaf("org:date", "By date", "date taken"), leaf("org:num", "Numbered", "Name 01, 02…"),
                                 leaf("org:lower", "lowercase", "all small"), leaf("org:dash", "Dashes", "no spaces")};
constexpr WheelItem kSort[] = {leaf("org:type", "By type", "Pictures, Music…"), leaf("org:month", "By month", "2026-11…")};
// Unzip comes last so the variant without it is the same list without its tail.
constexpr WheelItem kOrganize[] = {group("Rename", "many at once", kRename), group("Sort", "into folders", kSort),
                                   leaf("org:dupes", "Duplicates", "find copies"), leaf("org:unzip", "Unzip", "into a folder")};

constexpr WheelItem kConvertGroup = group("Convert", "file type", kConvert);
constexpr WheelItem kToolsGroup = group("Tools", "size & look", kTools);
constexpr WheelItem kPdfGroup = group("PDF", "pages", kPdf);
constexpr WheelItem kPdfGroupOne = group("PDF", "pages", std::span<const WheelItem>(kPdf).subspan(1));
constexpr WheelItem kVideoGroup = group("Video", "movies", kVideo);
constexpr WheelItem kAudioGroup = group("Audio", "sound", kAudio);
constexpr WheelItem kActionsGroup = group("Actions", "any file", kActions);
constexpr WheelItem kOrganizeGroup = group("Organize", "many files", kOrganize);
constexpr WheelItem kOrganizeGroupNoZip =
    group("Organize", "many files", std::span<const WheelItem>(kOrganize).first(std::size(kOrganize) - 1));

constexpr WheelItem kGeneric[] = {kConvertGroup, kToolsGroup,   kPdfGroup,     kVideoGroup,
                                  kAudioGroup,   kActionsGroup, kOrganizeGroup};

void collect(std::span<const WheelItem> items, std::vector<std::string_view>& labels,
             std::vector<std::pair<std::string, std::string>>& out) {
  for (const auto& item : items) {
    labels.push_back(item.label);
    if (item.is_leaf()) {
      bool seen = std::any_of(out.begin(), out.end(), [&](const auto& a) { return a.first == item.id; });
      if (!seen) out.emplace_back(std::string(item.id), join_labels(labels));
    } else {
      collect(item.children, labels, out);
    }
    labels.pop_back();
  }
}

}  // namespace

std::span<const WheelItem> generic_catalogue() { return kGeneric; }

std::string join_labels(std::span<const std::string_view> labels) {
  return fmt::format("{}", fmt::join(labels, " → "));
}

std::optional<WheelPlan> build_wheel_plan(const std::vector<fs::path>& paths) {
  if (paths.empty()) return std::nullopt;
  std::size_t pictures = 0, pdfs = 0, videos = 0, audio = 0, archives = 0;
  for (const auto& p : paths) {
    if (is_picture_path(p)) ++pictures;
    if (has_extension(p, kPdfExtensions)) ++pdfs;
    if (has_extension(p, kVideoExtensions)) ++videos;
    if (has_extension(p, kAudioExtensions)) ++audio;
    if (has_extension(p, kZipExtensions)) ++archives;
  }
  WheelPlan plan;
  plan.paths = paths;
  if (pictures > 0) {
    plan.top.push_back(kConvertGroup);
    plan.top.push_back(kToolsGroup);
  }
  if (pdfs > 0) plan.top.push_back(pdfs == 1 ? kPdfGroupOne : kPdfGroup);
  if (videos > 0) plan.top.push_back(kVideoGroup);
  if (audio > 0) plan.top.push_back(kAudioGroup);
  plan.top.push_back(kActionsGroup);
  plan.top.push_back(archives > 0 ? kOrganizeGroup : kOrganizeGroupNoZip);

  std::size_t n = paths.size();
  const char* s = n == 1 ? "" : "s";
  const char* noun = pictures == n ? "image" : pdfs == n ? "PDF" : videos == n ? "video" : audio == n ? "song" : "file";
  plan.title = fmt::format("{} {}{}", n, noun, s);
  return plan;
}

nlohmann::ordered_json wheel_node_json(const WheelItem& item) {
  nlohmann::ordered_json node;
  node["id"] = item.id;
  node["label"] = item.label;
  node["hint"] = item.hint;
  node["children"] = nlohmann::ordered_json::array();
  for (const auto& child : item.children) node["children"].push_back(wheel_node_json(child));
  return node;
}

nlohmann::ordered_json wheel_plan_json(const std::vector<fs::path>& paths) {
  auto plan = build_wheel_plan(paths);
  if (!plan) return nullptr;
  nlohmann::ordered_json out;
  out["title"] = plan->title;
  out["top"] = nlohmann::ordered_json::array();
  for (const auto& item : plan->top) out["top"].push_back(wheel_node_json(item));
  return out;
}

std::optional<WheelItem> find_wheel_item(std::span<const WheelItem> items, std::string_view id,
                                         std::vector<std::string_view>& labels) {
  for (const auto& item : items) {
    labels.push_back(item.label);
    if (item.id == id && item.is_leaf()) return item;
    if (auto found = find_wheel_item(item.children, id, labels)) return found;
    labels.pop_back();
  }
  return std::nullopt;
}

std::optional<FoundAction> find_wheel_action(std::string_view id) {
  std::vector<std::string_view> labels;
  auto item = find_wheel_item(kGeneric, id, labels);
  if (!item) return std::nullopt;
  return FoundAction{*item, join_labels(labels)};
}

std::vector<std::pair<std::string, std::string>> collect_wheel_actions() {
  std::vector<std::pair<std::string, std::string>> out;
  std::vector<std::string_view> labels;
  collect(kGeneric, labels, out);
  return out;
}

}  // namespace qf::wheel
