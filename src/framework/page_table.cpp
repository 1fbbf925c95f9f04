#include "framework/page_table.h"

#include <algorithm>
#include <array>
#include <utility>

#include <brotli/decode.h>

#include "common/text.h"
#include "framework/page_hash.h"
#include "framework/page_table_data.h"

namespace qf::framework {

namespace {

using generated::page_hash_seed;
using generated::page_slot_count;
using generated::page_slots;

std::optional<std::string> decode(const generated::PageSlot& slot) {
  std::string out;
  out.reserve(slot.plain_size);
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  size_t avail_in = slot.stored_size;
  const uint8_t* next_in = slot.stored;
  std::array<uint8_t, 16384> buffer{};
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    size_t avail_out = buffer.size();
    uint8_t* next_out = buffer.data();
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out,
                                           nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - avail_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

// The lower-cased text after the last dot of the last path component; empty without one.
std::string suffix_of(std::string_view path) {
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return {};
  std::string ext(path.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
    return static_cast<char>(std::tolower(c));
  });
  return ext;
}

}  // namespace

std::optional<std::string> page_lookup(std::string_view key) {
  if (page_slot_count == 0) return std::nullopt;
  const auto& slot = page_slots[page_hash(key, page_hash_seed) % page_slot_count];
  if (!slot.key || key != slot.key) return std::nullopt;
  return decode(slot);
}

std::vector<std::string> page_keys() {
  std::vector<std::string> keys;
  for (std::uint32_t i = 0; i < page_slot_count; ++i)
    if (page_slots[i].key) keys.emplace_back(page_slots[i].key);
  return keys;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_digit_value(text[i + 1]);
    int lo = hex_digit_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::optional<std::string> type_for_suffix(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> types[] = {
      {"css", "text/css"},          {"js", "text/javascript"},    {"mjs", "text/javascript"},
      {"html", "text/html"},        {"htm", "text/html"},         {"svg", "image/svg+xml"},
      {"json", "application/json"}, {"txt", "text/plain"},        {"wasm", "application/wasm"},
      {"png", "image/png"},         {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},         {"webp", "image/webp"},       {"ico", "image/x-icon"},
      {"pdf", "application/pdf"},   {"mp4", "video/mp4"},         {"m4v", "video/mp4"},
      {"mov", "video/quicktime"},   {"webm", "video/webm"},       {"mkv", "video/x-matroska"},
      {"avi", "video/x-msvideo"},   {"wmv", "video/x-ms-wmv"},    {"flv", "video/x-flv"},
      {"mp3", "audio/mpeg"},        {"wav", "audio/wav"},         {"m4a", "audio/mp4"},
      {"aac", "audio/aac"},         {"flac", "audio/flac"},       {"ogg", "audio/ogg"},
      {"opus", "audio/ogg"},        {"wma", "audio/x-ms-wma"},
  };
  std::string ext = suffix_of(path);
  for (const auto& [suffix, type] : types)
    if (ext == suffix) return std::string(type);
  return std::nullopt;
}

std::string content_type_for(std::string_view path, std::string_view body) {
  if (auto type = type_for_suffix(path)) return *type;
  if (body.starts_with("wOF2") || body.starts_with("wOFF")) return "application/font-woff";
  if (body.starts_with("\x89PNG")) return "image/png";
  return "text/html";
}

PageResponse serve_page(std::string_view request_path) {
  std::string_view raw = request_path.substr(0, request_path.find_first_of("?#"));
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = percent_decode(raw).value_or(std::string(raw));

  std::string key;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) key += "/" + path.substr(start, end - start);
    start = end + 1;
  }
  if (key.empty()) key = "/index.html";

  for (const std::string& candidate : {key, key + ".html", key + "/index.html",
                                       std::string("/index.html")}) {
    if (auto body = page_lookup(candidate)) {
      PageResponse response;
      // Typed by the file actually served, so a fallback to a page is always "text/html".
      response.content_type = content_type_for(candidate, *body);
      response.body = std::move(*body);
      return response;
    }
  }
  return {500, "text/plain", "asset not found: " + path};
}

}  // namespace qf::framework
