// Strong compression's picture step: plain grey and RGB pictures become JPEGs of quality 62,
// fitted within 1600 x 1600, whenever that is smaller than what the PDF stores.
#include "files/pdf/pdf_pictures.h"

#include <zlib.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <thread>
#include <optional>
#include <vector>

#include <qpdf/Buffer.hh>

#include "common/memory_budget.h"
#include "files/images/images.h"

namespace qf::pdf_detail {

namespace {

constexpr std::uint32_t kLongestSide = 1600;
constexpr int kQuality = 62;

enum class Stored { jpeg, raw, flate };

struct Candidate {
  Stored stored;
  // The dictionary's sides; only stored pixels are laid out by them, a JPEG carries its own.
  std::uint32_t width, height;
  int components;
};

std::vector<std::string> filter_names(QPDFObjectHandle filter) {
  std::vector<std::string> names;
  if (filter.isName()) {
    names.push_back(filter.getName());
  } else if (filter.isArray()) {
    for (auto item : filter.aitems()) {
      if (item.isName()) names.push_back(item.getName());
    }
  }
  return names;
}

// The tests a picture must pass, in order; nullopt leaves the stream alone.
std::optional<Candidate> candidate_of(QPDFObjectHandle dict) {
  QPDFObjectHandle subtype = dict.getKey("/Subtype");
  if (!subtype.isName() || subtype.getName() != "/Image") return std::nullopt;
  QPDFObjectHandle mask = dict.getKey("/ImageMask");
  if (mask.isBool() && mask.getBoolValue()) return std::nullopt;
  QPDFObjectHandle space = dict.getKey("/ColorSpace");
  if (!space.isName()) return std::nullopt;
  int components = space.getName() == "/DeviceGray" ? 1 : space.getName() == "/DeviceRGB" ? 3 : 0;
  if (components == 0) return std::nullopt;
  QPDFObjectHandle bits = dict.getKey("/BitsPerComponent");
  if (!bits.isInteger() || bits.getIntValue() != 8) return std::nullopt;
  if (dict.hasKey("/Decode")) return std::nullopt;
  QPDFObjectHandle width = dict.getKey("/Width"), height = dict.getKey("/Height");
  if (!width.isInteger() || !height.isInteger()) return std::nullopt;
  // Readers take the sides as 32-bit unsigned numbers, so -5 is a (huge) side, not a refusal.
  const auto w = static_cast<std::uint32_t>(width.getIntValue()), h = static_cast<std::uint32_t>(height.getIntValue());
  if (w == 0 || h == 0) return std::nullopt;
  std::vector<std::string> filters = filter_names(dict.getKey("/Filter"));
  Stored stored;
  if (filters.empty()) {
    stored = Stored::raw;
  } else if (filters.size() == 1 && filters[0] == "/DCTDecode") {
    stored = Stored::jpeg;
  } else if (filters.size() == 1 && filters[0] == "/FlateDecode" && !dict.hasKey("/DecodeParms")) {
    stored = Stored::flate;
  } else {
    return std::nullopt;
  }
  return Candidate{stored, w, h, components};
}

// Inflates only as far as the pixels need, so a stream that inflates to far more than its
// picture (a deflate bomb) costs no more than the picture itself.
std::optional<std::string> inflate_prefix(const unsigned char* data, size_t size, size_t wanted) {
  std::string out(wanted, '\0');
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  z.next_in = const_cast<unsigned char*>(data);
  z.avail_in = static_cast<uInt>(std::min<size_t>(size, std::numeric_limits<uInt>::max()));
  size_t done = 0;
  int status = Z_OK;
  while (done < wanted && status == Z_OK) {
    z.next_out = reinterpret_cast<unsigned char*>(out.data() + done);
    z.avail_out = static_cast<uInt>(std::min<size_t>(wanted - done, std::numeric_limits<uInt>::max()));
    size_t before = z.avail_out;
    status = inflate(&z, Z_NO_FLUSH);
    done += before - z.avail_out;
    if (status == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  inflateEnd(&z);
  if (done < wanted) return std::nullopt;
  return out;
}

}  // namespace

namespace {

struct Shrunk {
  std::string jpeg;
  std::uint32_t width, height;
};

// The pure picture work, free of qpdf: decode or take the pixels, fit, convert, encode.
std::optional<Shrunk> shrink(const Candidate& picture, std::string_view stored) {
  MemoryBudget::Lease memory;  // outlives the pictures it counts
  Picture image;
  if (picture.stored == Stored::jpeg) {
    auto decoded = decode_picture(stored);
    if (!decoded) return std::nullopt;
    image = std::move(*decoded);
    // Its fitted and converted copies, counted once the picture's own size is known.
    memory = picture_memory().acquire(2ull * image.width() * image.height() * image.channels());
  } else {
    const size_t width = static_cast<size_t>(picture.width), height = static_cast<size_t>(picture.height);
    const size_t channels = static_cast<size_t>(picture.components);
    if (width > SIZE_MAX / height / channels) return std::nullopt;
    const size_t needed = width * height * channels;
    std::optional<std::string> inflated;
    std::string_view pixels;
    if (picture.stored == Stored::raw) {
      if (stored.size() < needed) return std::nullopt;
      pixels = stored.substr(0, needed);
    } else {
      inflated = inflate_prefix(reinterpret_cast<const unsigned char*>(stored.data()), stored.size(), needed);
      if (!inflated) return std::nullopt;
      pixels = *inflated;
    }
    image = picture_from_pixels(picture.width, picture.height, picture.components,
                                {reinterpret_cast<const std::uint8_t*>(pixels.data()), pixels.size()});
  }
  if (std::max(image.width(), image.height()) > kLongestSide) image = fit_within(image, kLongestSide, kLongestSide);
  image = picture.components == 3 ? to_rgb8(image) : to_grey8(image);
  auto jpeg = encode_jpeg(image, kQuality);
  if (!jpeg || jpeg->size() >= stored.size()) return std::nullopt;
  return Shrunk{std::move(*jpeg), image.width(), image.height()};
}

}  // namespace

void shrink_pictures(const std::vector<QPDFObjectHandle>& objects) {
  struct Job {
    QPDFObjectHandle stream;
    Candidate picture;
  };
  std::vector<Job> jobs;
  for (QPDFObjectHandle stream : objects) {
    if (!stream.isStream()) continue;
    if (auto picture = candidate_of(stream.getDict())) jobs.push_back({stream, *picture});
  }
  if (jobs.empty()) return;
  // Pictures are independent, so they are shrunk side by side, one per core. qpdf is not
  // thread-safe: reading a stream's bytes and replacing them happen under one lock.
  std::mutex qpdf_lock;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < jobs.size(); i = next++) {
      try {
        const Candidate& picture = jobs[i].picture;
        // Stored pixels are as large as the dictionary says; a JPEG is bounded by its decoder.
        const std::uint64_t pixels = picture.stored == Stored::jpeg
                                         ? 0
                                         : std::uint64_t(picture.width) * std::uint64_t(picture.height) *
                                               std::uint64_t(picture.components);
        if (pixels > kMaxDecodedBytes) continue;  // too large to take apart: stays as it is
        // The pixels, their fitted copy and the converted one: workers wait for memory too. A
        // JPEG's share is taken once it is decoded, by its decoder and then by shrink.
        auto memory = pixels ? picture_memory().acquire(3 * pixels) : MemoryBudget::Lease{};
        std::shared_ptr<Buffer> stored;
        {
          std::lock_guard lock(qpdf_lock);
          stored = jobs[i].stream.getRawStreamData();
        }
        auto shrunk = shrink(picture,
                             {reinterpret_cast<const char*>(stored->getBuffer()), stored->getSize()});
        stored.reset();
        if (!shrunk) continue;
        std::lock_guard lock(qpdf_lock);
        QPDFObjectHandle dict = jobs[i].stream.getDict();
        dict.replaceKey("/Width", QPDFObjectHandle::newInteger(shrunk->width));
        dict.replaceKey("/Height", QPDFObjectHandle::newInteger(shrunk->height));
        jobs[i].stream.replaceStreamData(shrunk->jpeg, QPDFObjectHandle::newName("/DCTDecode"),
                                         QPDFObjectHandle::newNull());
      } catch (const std::exception&) {
        // A picture that can't be read, scaled or encoded (memory included) stays as it is.
      }
    }
  };
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::jthread> workers;
  for (size_t k = 1; k < std::min(cores, jobs.size()); ++k) workers.emplace_back(work);
  work();
}

}  // namespace qf::pdf_detail
