#pragma once
// The picture choices: each batch choice is one set of options and a verb for the runner's
// batch; "pdf:one" makes one PDF of all the pictures.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/action_result.h"
#include "files/images/images.h"
#include "files/runner/runner.h"

namespace qf::runner {

namespace fs = std::filesystem;

struct PictureChoice {
  ImageOptions options;
  std::string verb;  // heads the summary: "Converted to PNG:", "Rotated", ...
};

ImageOptions picture_options_default(std::string format);

// The options and verb of a batch choice ("fmt:", "w:", "kb:", "rot:", "strip", "pdf:each");
// none for any other id.
std::optional<PictureChoice> picture_choice(const Choice& item);

// "+123" or "123", nothing else, within the type; none otherwise.
std::optional<std::uint64_t> read_unsigned(std::string_view text, std::uint64_t max);

// Converts every picture with the options on the parallel batch and sums up:
// "{verb} {ok} file{s}." or "{verb} {ok} file{s}, {failed} failed. First error: {error}".
ActionResult run_picture_batch(const std::vector<fs::path>& pictures, const PictureChoice& choice);

// "pdf:one": every picture a page of "Images.pdf" beside the first one.
ActionResult make_one_pdf(const std::vector<fs::path>& pictures);

}  // namespace qf::runner
