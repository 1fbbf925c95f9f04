#pragma once
// The changes the gallery offers for a copied text or file list: clean-ups, cases, sorted and
// de-duplicated lines, JSON layouts and URL coding.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qf::gallery {

// The text change `action` makes of `text` ("tidy", "upper", "lower", "title", "oneline",
// "sort", "dedupe", "json", "jsonmin", "urldecode", "urlencode"), or its failure sentence.
// Nothing when `action` is not one of them. Invalid UTF-8 is read as U+FFFD, except by the
// URL codings, which work on the bytes, and the JSON layouts, which refuse it.
std::optional<Result<std::string>> change_text(std::string_view action, std::string_view text);

// The file-list changes: "paths" gives the paths, "names" the text after each one's last
// slash; one a line. Nothing when `action` is neither.
std::optional<std::string> change_file_list(std::string_view action, const std::vector<std::string>& files);

// Full Unicode case mappings of the whole text (one character may become several; a capital
// sigma that ends a word becomes the final form).
std::string upper_text(std::string_view text);
std::string lower_text(std::string_view text);

}  // namespace qf::gallery
