#pragma once
// Reading the words in a picture with tesseract, in the languages of the user's locale.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/result.h"
#include "gallery/clipboard.h"

namespace qf::gallery {

// Where the recognition data lies and which languages to read, most wanted first (tesseract
// names: "eng", "deu", "chi_sim").
struct RecognitionSetup {
  std::filesystem::path data_dir;
  std::vector<std::string> languages;
};

// The system's tessdata folder ($TESSDATA_PREFIX when set) and the languages of the locale
// ($LANGUAGE, $LC_ALL, $LC_MESSAGES, $LANG; C and POSIX read as English), then English.
RecognitionSetup default_recognition_setup();

// The tesseract name of a locale's language ("de_DE.UTF-8" gives "deu", "zh_TW" gives
// "chi_tra"); empty when there is none.
std::string tesseract_language(const std::string& locale);

// The recognised lines joined by LF, or one of "Text recognition failed: {}", "Text
// recognition isn't set up for your system's languages" (no data for any of the languages)
// and "No text found in that picture". Each call uses engines of its own (two for a large
// picture, reading parts of it side by side), so calls may run at once on different threads;
// it blocks until recognition is done.
Result<std::string> recognize_text(const ImageContent& picture, const RecognitionSetup& setup);
Result<std::string> recognize_text(const ImageContent& picture);

// The same for the picture `load` gives: it runs on the calling thread while the engine loads
// its data, and its failure is the result.
using PictureLoader = std::function<Result<ImageContent>()>;
Result<std::string> recognize_loaded_text(const PictureLoader& load, const RecognitionSetup& setup);
Result<std::string> recognize_loaded_text(const PictureLoader& load);

}  // namespace qf::gallery
