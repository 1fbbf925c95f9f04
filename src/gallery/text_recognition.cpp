#include "gallery/text_recognition.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <latch>
#include <mutex>
#include <optional>
#include <numeric>
#include <span>
#include <string_view>
#include <thread>
#include <utility>

#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include "common/parallel.h"
#include "common/text.h"
#include "files/images/images.h"

namespace qf::gallery {

namespace {

namespace fs = std::filesystem;

// The longest side handed to the engine, whose thresholding refuses sides beyond 16 bits;
// longer pictures are scaled down to it first.
constexpr std::uint32_t kMaxImageDimension = 32767;

constexpr const char* kNotSetUp = "Text recognition isn't set up for your system's languages";
constexpr const char* kNoText = "No text found in that picture";

// ISO 639-1 codes of the locale and the names of tesseract's data files.
constexpr std::pair<std::string_view, std::string_view> kLanguages[] = {
    {"af", "afr"}, {"ar", "ara"}, {"az", "aze"}, {"be", "bel"}, {"bg", "bul"}, {"bn", "ben"},
    {"bs", "bos"}, {"ca", "cat"}, {"cs", "ces"}, {"cy", "cym"}, {"da", "dan"}, {"de", "deu"},
    {"el", "ell"}, {"en", "eng"}, {"eo", "epo"}, {"es", "spa"}, {"et", "est"}, {"eu", "eus"},
    {"fa", "fas"}, {"fi", "fin"}, {"fr", "fra"}, {"ga", "gle"}, {"gl", "glg"}, {"gu", "guj"},
    {"he", "heb"}, {"hi", "hin"}, {"hr", "hrv"}, {"hu", "hun"}, {"hy", "hye"}, {"id", "ind"},
    {"is", "isl"}, {"it", "ita"}, {"ja", "jpn"}, {"ka", "kat"}, {"kk", "kaz"}, {"km", "khm"},
    {"kn", "kan"}, {"ko", "kor"}, {"lt", "lit"}, {"lv", "lav"}, {"mk", "mkd"}, {"ml", "mal"},
    {"mr", "mar"}, {"ms", "msa"}, {"mt", "mlt"}, {"nb", "nor"}, {"ne", "nep"}, {"nl", "nld"},
    {"nn", "nor"}, {"no", "nor"}, {"pa", "pan"}, {"pl", "pol"}, {"pt", "por"}, {"ro", "ron"},
    {"ru", "rus"}, {"si", "sin"}, {"sk", "slk"}, {"sl", "slv"}, {"sq", "sqi"}, {"sr", "srp"},
    {"sv", "swe"}, {"sw", "swa"}, {"ta", "tam"}, {"te", "tel"}, {"th", "tha"}, {"tl", "tgl"},
    {"tr", "tur"}, {"uk", "ukr"}, {"ur", "urd"}, {"uz", "uzb"}, {"vi", "vie"}, {"zh", "chi_sim"},
};

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

fs::path system_data_dir() {
  if (std::string prefix = env("TESSDATA_PREFIX"); !prefix.empty()) return prefix;
  for (const char* dir : {"/usr/share/tesseract-ocr/5/tessdata", "/usr/share/tesseract-ocr/4.00/tessdata",
                          "/usr/share/tessdata"}) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return dir;
  }
  return "/usr/share/tesseract-ocr/5/tessdata";
}

// The engine writes its notes ("Estimating resolution as …") through a process-wide setting,
// so it is set once, before the first engine starts.
void quiet_engine_notes() {
  static std::once_flag once;
  std::call_once(once, [] {
    tesseract::TessBaseAPI api;
    api.SetVariable("debug_file", "/dev/null");
  });
}

Result<std::string> read_lines(tesseract::TessBaseAPI& api) {
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  std::string out;
  if (!it) return fail(kNoText);
  do {
    std::unique_ptr<char[]> line(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
    if (!line) continue;
    std::string_view text = trim_white_space(line.get());
    if (text.empty()) continue;
    if (!out.empty()) out += '\n';
    out += text;
  } while (it->Next(tesseract::RIL_TEXTLINE));
  if (out.empty()) return fail(kNoText);
  return out;
}

// Pictures from this size up are read by two engines at once, each taking pieces of the text
// blocks a layout pass found; smaller ones don't repay the layout pass.
constexpr std::uint64_t kSplitPixels = 1'000'000;
// Lines of a block read in one piece; larger pieces cost less per line, smaller ones share out
// better between the engines.
constexpr std::size_t kLinesPerPiece = 8;

struct Picture {
  std::span<const std::uint8_t> pixels;
  std::uint32_t width, height;
};

Result<std::string> recognize_all(tesseract::TessBaseAPI& api) {
  if (api.Recognize(nullptr) != 0) return fail("Text recognition failed: the engine couldn't read the picture");
  return read_lines(api);
}

// A rectangle of the picture holding some lines of one text block, in reading order.
struct Piece {
  int left, top, right, bottom;
  Result<std::string> text = fail(kNoText);
};

// The text blocks of the layout, cut into pieces of about kLinesPerPiece lines. A block is cut
// only where a clear gap lies between one line and the next (never through lines that touch,
// nor across columns of vertical text), halfway into that gap; the block's outer lines get a
// margin of half their height, so that no stroke is cut off.
std::vector<Piece> layout_pieces(tesseract::PageIterator& it, const Picture& picture) {
  struct Line {
    int top, bottom;
  };
  std::vector<Piece> pieces;
  do {
    if (!PTIsTextType(it.BlockType())) continue;
    int left, top, right, bottom;
    if (!it.BoundingBox(tesseract::RIL_BLOCK, &left, &top, &right, &bottom)) continue;
    std::vector<Line> lines;
    do {
      int l, t, r, b;
      if (it.BoundingBox(tesseract::RIL_TEXTLINE, &l, &t, &r, &b)) lines.push_back({t, b});
    } while (!it.IsAtFinalElement(tesseract::RIL_BLOCK, tesseract::RIL_TEXTLINE) && it.Next(tesseract::RIL_TEXTLINE));
    if (lines.empty()) continue;
    const int margin = std::max(2, (lines.front().bottom - lines.front().top) / 2);
    auto add = [&](int piece_top, int piece_bottom) {
      pieces.push_back({std::max(0, left - margin), std::max(0, piece_top),
                        std::min(static_cast<int>(picture.width), right + margin),
                        std::min(static_cast<int>(picture.height), piece_bottom)});
    };
    const bool horizontal = it.BlockType() != tesseract::PT_VERTICAL_TEXT;
    int piece_top = top - margin;
    std::size_t in_piece = 0;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      ++in_piece;
      if (!horizontal || in_piece < kLinesPerPiece || lines[i].bottom >= lines[i + 1].top) continue;
      const int cut = (lines[i].bottom + lines[i + 1].top) / 2;
      add(piece_top, cut);
      piece_top = cut;
      in_piece = 0;
    }
    add(piece_top, bottom + margin);
  } while (it.Next(tesseract::RIL_BLOCK));
  return pieces;
}

// The pieces of a picture, handed out largest first, so that neither engine is left with a
// large one at the end while the other waits.
struct Pieces {
  std::vector<Piece> list;
  std::vector<std::size_t> order;
  std::atomic<std::size_t> next{0};

  void share_out() {
    order.resize(list.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    auto area = [&](std::size_t i) {
      return std::int64_t(list[i].right - list[i].left) * (list[i].bottom - list[i].top);
    };
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return area(a) > area(b); });
  }
  Piece* take() {
    const std::size_t i = next++;
    return i < order.size() ? &list[order[i]] : nullptr;
  }
};

// Reads pieces, taking the next one not yet taken, until none is left.
void read_pieces(tesseract::TessBaseAPI& api, Pieces& pieces) {
  api.SetPageSegMode(tesseract::PSM_SINGLE_BLOCK);
  while (Piece* piece = pieces.take()) {
    api.SetRectangle(piece->left, piece->top, piece->right - piece->left, piece->bottom - piece->top);
    piece->text = recognize_all(api);
  }
}

// Runs work on a thread whose engine keeps to one OpenMP thread (see recognize_text).
template <class Work>
void on_one_omp_thread(Work&& work) {
#pragma omp teams num_teams(1) thread_limit(1)
  work();
}

// A signal one thread gives another once; only one thread opens a given gate.
class Gate {
 public:
  void open() {
    if (!std::exchange(opened_, true)) latch_.count_down();
  }
  void wait() { latch_.wait(); }

 private:
  std::latch latch_{1};
  bool opened_ = false;
};

// The engines of one call. The first loads its data on a helper thread from the start, while
// the caller still decodes the picture. A large picture is then shared out: the first engine
// finds the layout while the helper loads a second (two engines loading at once slow each
// other down), and both read pieces of the blocks; the pieces' lines, in block order, are the
// page's lines.
class Engines {
 public:
  Engines(fs::path data_dir, std::string languages) : data_dir_(std::move(data_dir)), languages_(std::move(languages)) {
    helper_ = std::thread([this] { on_one_omp_thread([this] { help(); }); });
  }
  Engines(const Engines&) = delete;
  Engines& operator=(const Engines&) = delete;
  // The helper waits for the gates the caller opens, so they open whatever happened.
  ~Engines() { finish(); }

  // Runs on the caller's thread, in its OpenMP team. Returns only once the helper is done, so
  // that no engine still looks at the picture when the caller lets it go.
  Result<std::string> read(const Picture& picture) {
    struct Finish {
      Engines& engines;
      ~Finish() { engines.finish(); }
    } finish_on_return{*this};
    return read_shared(picture);
  }

 private:
  Result<std::string> read_shared(const Picture& picture) {
    picture_ = &picture;
    split_ = std::uint64_t(picture.width) * picture.height >= kSplitPixels && available_parallelism() > 1;
    picture_known_.open();
    first_loaded_.wait();
    QF_CHECK(first_ready_);
    show(first_, picture);
    if (!split_) return recognize_all(first_);
    std::unique_ptr<tesseract::PageIterator> layout(first_.AnalyseLayout());
    if (layout) pieces_.list = layout_pieces(*layout, picture);
    layout.reset();
    shared_ = pieces_.list.size() > 1;
    if (shared_) pieces_.share_out();
    laid_out_.open();
    if (!shared_) return recognize_all(first_);  // reuses the layout just found
    read_pieces(first_, pieces_);
    finish();
    if (!second_ready_) return fail(second_ready_.error());
    std::string out;
    for (const Piece& piece : pieces_.list) {
      if (!piece.text) {
        if (piece.text.error() == kNoText) continue;
        return fail(piece.text.error());
      }
      if (!out.empty()) out += '\n';
      out += *piece.text;
    }
    if (out.empty()) return fail(kNoText);
    return out;
  }

  Status load(tesseract::TessBaseAPI& api) {
    if (api.Init(data_dir_.c_str(), languages_.c_str(), tesseract::OEM_LSTM_ONLY) != 0)
      return fail("Text recognition failed: the recognition data in {} couldn't be loaded",
                  utf8_lossy(data_dir_.native()));
    return {};
  }

  static void show(tesseract::TessBaseAPI& api, const Picture& picture) {
    api.SetPageSegMode(tesseract::PSM_AUTO);
    api.SetImage(picture.pixels.data(), static_cast<int>(picture.width), static_cast<int>(picture.height), 4,
                 static_cast<int>(picture.width) * 4);
  }

  void help() {
    try {
      first_ready_ = load(first_);
    } catch (const std::exception& e) {
      first_ready_ = fail("Text recognition failed: {}", e.what());
    }
    first_loaded_.open();
    picture_known_.wait();
    if (!split_ || !first_ready_) return;
    try {
      second_ready_ = load(second_);
      laid_out_.wait();
      if (!second_ready_ || !shared_) return;  // nothing to share: the picture isn't looked at
      show(second_, *picture_);
      read_pieces(second_, pieces_);
    } catch (const std::exception& e) {
      second_ready_ = fail("Text recognition failed: {}", e.what());
    }
  }

  void finish() {
    picture_known_.open();
    laid_out_.open();
    if (helper_.joinable()) helper_.join();
  }

  fs::path data_dir_;
  std::string languages_;
  tesseract::TessBaseAPI first_, second_;
  Status first_ready_ = fail("Text recognition failed: the engine didn't run");
  Status second_ready_ = fail("Text recognition failed: the engine didn't run");
  const Picture* picture_ = nullptr;
  bool split_ = false;
  bool shared_ = false;  // set before laid_out_ opens
  Pieces pieces_;
  Gate first_loaded_;  // opened by the helper
  Gate picture_known_, laid_out_;  // opened by the caller
  std::thread helper_;  // started once everything it uses is made
};

// Reads the picture `load` gives (on the calling thread, while the engine loads its data).
Result<std::string> recognize(const std::function<Result<const ImageContent*>()>& load, const RecognitionSetup& setup) {
  std::string languages;
  for (const auto& name : setup.languages) {
    std::error_code ec;
    if (!fs::is_regular_file(setup.data_dir / (name + ".traineddata"), ec)) continue;
    if (!languages.empty()) languages += '+';
    languages += name;
  }
  quiet_engine_notes();
  std::optional<Engines> engines;
  try {
    if (!languages.empty()) engines.emplace(setup.data_dir, languages);
  } catch (const std::exception& e) {
    return fail("Text recognition failed: {}", e.what());
  }

  QF_TRY(loaded, load());
  const ImageContent& picture = *loaded;
  const std::uint64_t bytes = std::uint64_t(picture.width) * picture.height * 4;
  if (picture.width == 0 || picture.height == 0 || picture.rgba.size() < bytes)
    return fail("Text recognition failed: the picture's data is incomplete");
  if (!engines) return fail(kNotSetUp);

  // Larger pictures are scaled so that the longer side fits (linear filter, at least 1 pixel).
  std::uint32_t width = picture.width, height = picture.height;
  std::vector<std::uint8_t> scaled;
  std::span<const std::uint8_t> pixels(picture.rgba.data(), bytes);
  if (const std::uint32_t longer = std::max(width, height); longer > kMaxImageDimension) {
    const double factor = double(kMaxImageDimension) / longer;
    const auto w = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(width * factor));
    const auto h = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(height * factor));
    try {
      scaled = rgba8_pixels(resize_picture(picture_from_pixels(width, height, 4, pixels), w, h, ResizeKernel::Linear));
    } catch (const std::exception& e) {
      return fail("Text recognition failed: {}", e.what());
    }
    width = w;
    height = h;
    pixels = scaled;
  }

  // The engine's OpenMP threads spin while they wait for each other: on a busy machine one
  // recognition took fifty times as long as on one thread. A host team with a limit of one
  // thread keeps each engine on its own thread; calls run side by side instead.
  // Nothing may be thrown out of the team.
  Result<std::string> result = fail("Text recognition failed: the engine didn't run");
  const Picture shown{pixels, width, height};
#pragma omp teams num_teams(1) thread_limit(1)
  try {
    result = engines->read(shown);
  } catch (const std::exception& e) {
    result = fail("Text recognition failed: {}", e.what());
  }
  return result;
}

}  // namespace

std::string tesseract_language(const std::string& locale) {
  std::string_view l = locale;
  if (l.empty()) return {};
  if (l == "C" || l.starts_with("C.") || l == "POSIX") return "eng";
  std::string_view language = l.substr(0, l.find_first_of("_.@"));
  if (language == "zh") {
    for (std::string_view region : {"_TW", "_HK", "_MO"})
      if (l.find(region) != std::string_view::npos) return "chi_tra";
  }
  if (language == "sr" && l.find("@latin") != std::string_view::npos) return "srp_latn";
  for (auto [code, name] : kLanguages)
    if (code == language) return std::string(name);
  return {};
}

RecognitionSetup default_recognition_setup() {
  RecognitionSetup setup{system_data_dir(), {}};
  auto add = [&](const std::string& locale) {
    std::string name = tesseract_language(locale);
    if (!name.empty() && std::find(setup.languages.begin(), setup.languages.end(), name) == setup.languages.end())
      setup.languages.push_back(std::move(name));
  };
  // LANGUAGE lists preferences; it counts only with a locale set that isn't C or POSIX.
  std::string locale;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    locale = env(name);
    if (!locale.empty()) break;
  }
  if (!locale.empty() && tesseract_language(locale) != "eng") {
    std::string list = env("LANGUAGE");
    for (std::size_t start = 0; start <= list.size();) {
      std::size_t colon = std::min(list.find(':', start), list.size());
      add(list.substr(start, colon - start));
      start = colon + 1;
    }
  }
  add(locale);
  add("en");
  return setup;
}

Result<std::string> recognize_text(const ImageContent& picture) {
  return recognize_text(picture, default_recognition_setup());
}

Result<std::string> recognize_text(const ImageContent& picture, const RecognitionSetup& setup) {
  return recognize([&]() -> Result<const ImageContent*> { return &picture; }, setup);
}

Result<std::string> recognize_loaded_text(const PictureLoader& load) {
  return recognize_loaded_text(load, default_recognition_setup());
}

Result<std::string> recognize_loaded_text(const PictureLoader& load, const RecognitionSetup& setup) {
  ImageContent picture;
  return recognize(
      [&]() -> Result<const ImageContent*> {
        QF_TRY(loaded, load());
        picture = std::move(loaded);
        return &picture;
      },
      setup);
}

}  // namespace qf::gallery
