#pragma once
// The Home page's custom converter: the chosen pictures with the user's format, width and
// quality, converted in parallel, one result per picture in input order.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "files/images/images.h"

namespace qf::runner {

// The options as an object {format, maxWidth, quality, targetBytes, transform, tag} or as an
// array of those six in that order (the first three required). The error is the reader's
// description ("missing field `format`", "invalid value: integer `300`, expected u8").
Result<ImageOptions> read_image_options(const nlohmann::json& value);

// {"input", "output", "error", "bytesBefore", "bytesAfter"}
nlohmann::ordered_json convert_result_json(const ConvertResult& result);

// Converts every path with the options; after each picture calls `progress` with the number
// done and the total, from whichever worker finished it. Blocks: run it on the task pool.
using ConvertProgress = std::function<void(std::size_t done, std::size_t total)>;
std::vector<ConvertResult> convert_images_batch(const std::vector<std::string>& paths,
                                                const ImageOptions& options, const ConvertProgress& progress);

}  // namespace qf::runner
