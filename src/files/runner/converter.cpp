#include "files/runner/converter.h"

#include <atomic>
#include <cstdint>
#include <mutex>

#include "common/strict_json.h"
#include "files/runner/batch.h"

namespace qf::runner {

using Json = nlohmann::json;

namespace {

Result<std::uint64_t> read_bounded(const Json& v, std::uint64_t max, const char* type) {
  QF_TRY(n, read_u64(v));
  if (n > max) return fail("invalid value: integer `{}`, expected {}", n, type);
  return n;
}

// The six fields in declared order; a null or absent value leaves an optional field unset.
Result<ImageOptions> read_fields(const Json* fields[6]) {
  static const char* const kNames[6] = {"format", "maxWidth", "quality", "targetBytes", "transform", "tag"};
  for (int required : {0, 2})
    if (!fields[required]) return fail("missing field `{}`", kNames[required]);
  ImageOptions o;
  QF_TRY(format, read_string(*fields[0]));
  o.format = std::move(format);
  if (fields[1] && !fields[1]->is_null()) {
    QF_TRY(width, read_bounded(*fields[1], UINT32_MAX, "u32"));
    o.max_width = static_cast<std::uint32_t>(width);
  }
  QF_TRY(quality, read_bounded(*fields[2], UINT8_MAX, "u8"));
  o.quality = static_cast<std::uint8_t>(quality);
  if (fields[3] && !fields[3]->is_null()) {
    QF_TRY(bytes, read_u64(*fields[3]));
    o.target_bytes = bytes;
  }
  if (fields[4] && !fields[4]->is_null()) {
    QF_TRY(transform, read_string(*fields[4]));
    o.transform = std::move(transform);
  }
  if (fields[5] && !fields[5]->is_null()) {
    QF_TRY(tag, read_string(*fields[5]));
    o.tag = std::move(tag);
  }
  return o;
}

}  // namespace

Result<ImageOptions> read_image_options(const Json& value) {
  const Json* fields[6] = {};
  if (value.is_object()) {
    static const char* const kKeys[6] = {"format", "maxWidth", "quality", "targetBytes", "transform", "tag"};
    for (int i = 0; i < 6; ++i) {
      auto it = value.find(kKeys[i]);
      if (it != value.end()) fields[i] = &*it;
    }
    return read_fields(fields);
  }
  if (value.is_array()) {
    if (value.size() < 3) return fail("invalid length {}, expected struct ImageOptions with 6 elements", value.size());
    if (value.size() > 6) return fail("invalid length {}, expected fewer elements in array", value.size());
    for (std::size_t i = 0; i < value.size(); ++i) fields[i] = &value[i];
    return read_fields(fields);
  }
  return fail("invalid type: {}, expected struct ImageOptions", describe_json(value));
}

nlohmann::ordered_json convert_result_json(const ConvertResult& r) {
  nlohmann::ordered_json out;
  out["input"] = r.input;
  out["output"] = r.output ? nlohmann::ordered_json(*r.output) : nlohmann::ordered_json();
  out["error"] = r.error ? nlohmann::ordered_json(*r.error) : nlohmann::ordered_json();
  out["bytesBefore"] = r.bytes_before;
  out["bytesAfter"] = r.bytes_after;
  return out;
}

std::vector<ConvertResult> convert_images_batch(const std::vector<std::string>& paths,
                                                const ImageOptions& options, const ConvertProgress& progress) {
  std::vector<ConvertResult> slots(paths.size());
  std::mutex slots_mutex;
  std::atomic<std::size_t> done{0};
  run_parallel(paths.size(), [&](std::size_t i) {
    ConvertResult r = convert_picture(paths[i], options);
    r.input = paths[i];
    {
      std::lock_guard lock(slots_mutex);
      slots[i] = std::move(r);
    }
    std::size_t d = done.fetch_add(1) + 1;
    progress(d, paths.size());
  });
  return slots;
}

}  // namespace qf::runner
