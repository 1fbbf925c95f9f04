// Reads "snippets.json" straight into items as the parser walks it. A year of kept copies is tens
// of thousands of items, and a list written before previews lay beside it holds every preview
// inline: building the whole document first, and then copying each item out of it, took
// seconds and twice the file's size in memory. The file is read a piece at a time as the parser
// goes: a list of inline previews can be hundreds of megabytes.
#include <sys/stat.h>

#include <cerrno>
#include <iterator>

#include <unordered_set>

#include <nlohmann/json.hpp>

#include "common/os_file.h"
#include "common/store_file.h"
#include "common/strict_json.h"
#include "gallery/snippets.h"

namespace qf::gallery {

namespace {

using Json = nlohmann::json;

constexpr const char* kKeys[8] = {"id", "name", "text", "kind", "image", "path", "thumb", "size"};
constexpr int kSizeField = 7;

// One scalar as the parser hands it on.
struct Scalar {
  enum class Type { null, boolean, unsigned_number, negative_number, real_number, string } type;
  std::uint64_t number = 0;
  std::string* text = nullptr;
};

std::string described(const Scalar& v) {
  switch (v.type) {
    case Scalar::Type::null: return "null";
    case Scalar::Type::boolean: return "a boolean";
    case Scalar::Type::unsigned_number:
    case Scalar::Type::negative_number: return "an integer";
    case Scalar::Type::real_number: return "a floating point number";
    case Scalar::Type::string: return "a string";
  }
  return "a value";
}

class SavedReader final : public nlohmann::json_sax<Json> {
 public:
  explicit SavedReader(const InlinePreview& inline_preview) : inline_preview_(inline_preview) {}
  std::vector<Snippet> items;
  std::string error;

  bool null() override { return scalar({Scalar::Type::null}); }
  bool boolean(bool) override { return scalar({Scalar::Type::boolean}); }
  bool number_integer(number_integer_t v) override {
    // The parser gives a non-negative integer as unsigned: this one is below zero.
    return scalar({Scalar::Type::negative_number, static_cast<std::uint64_t>(v)});
  }
  bool number_unsigned(number_unsigned_t v) override { return scalar({Scalar::Type::unsigned_number, v}); }
  bool number_float(number_float_t, const string_t&) override { return scalar({Scalar::Type::real_number}); }
  bool string(string_t& v) override { return scalar({Scalar::Type::string, 0, &v}); }
  bool binary(binary_t&) override { return refuse("invalid type: binary data"); }

  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }

  bool key(string_t& key) override {
    Frame& f = open_.back();
    f.field = -1;
    if (f.role == Role::item_object) {
      for (int i = 0; i < 8; ++i)
        if (key == kKeys[i]) f.field = i;
      if (f.field >= 0) {
        if (f.seen & (1u << f.field)) return refuse(fmt::format("duplicate field `{}`", key));
        f.seen |= 1u << f.field;
        return true;
      }
    }
    if (!f.keys.insert(key).second) return refuse(fmt::format("duplicate field `{}`", key));
    return true;
  }

  bool end_object() override {
    Frame f = pop();
    if (f.role == Role::item_object) {
      for (int i = 0; i < 2; ++i)
        if (!(f.seen & (1u << i))) return refuse(fmt::format("missing field `{}`", kKeys[i]));
    }
    return true;
  }

  bool end_array() override {
    Frame f = pop();
    if (f.role == Role::item_array && f.count < 2)
      return refuse(fmt::format("invalid length {}, expected at least 2 elements", f.count));
    if (f.role == Role::size) {
      if (f.count != 2) return refuse("invalid size, expected two numbers");
      items.back().size = std::pair{f.size[0], f.size[1]};
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (error.empty()) error = e.what();
    return false;
  }

 private:
  enum class Role { list, item_object, item_array, size, skipped };
  struct Frame {
    Role role;
    int field = -1;         // an item object's member being read (-1: one not ours)
    std::size_t count = 0;  // an array's elements so far
    unsigned seen = 0;      // an item object's own fields met
    std::uint64_t size[2] = {0, 0};
    std::unordered_set<std::string> keys;  // every other key of an object
  };
  std::vector<Frame> open_;
  const InlinePreview& inline_preview_;

  bool refuse(std::string why) {
    if (error.empty()) error = std::move(why);
    return false;
  }

  Frame pop() {
    Frame f = std::move(open_.back());
    open_.pop_back();
    return f;
  }

  // Where a value met now goes: the field of the current item it fills, -1 for none (a value
  // inside one that isn't ours), or -2 for a new item.
  Result<int> slot() {
    if (open_.empty()) return -3;
    Frame& f = open_.back();
    switch (f.role) {
      case Role::list: return -2;
      case Role::item_object: return f.field;
      case Role::item_array:
        if (f.count >= 8) return fail("invalid length {}, expected at most 8 elements", f.count + 1);
        return static_cast<int>(f.count++);
      case Role::size:
        if (f.count >= 2) return fail("invalid size, expected two numbers");
        return kSizeField;
      case Role::skipped: return -1;
    }
    return -1;
  }

  bool open(bool object) {
    if (open_.size() >= static_cast<std::size_t>(kMaxJsonDepth)) return refuse(kTooDeep);
    auto at = slot();
    if (!at) return refuse(at.error());
    Role role = Role::skipped;
    if (*at == -3) {
      if (object) return refuse("invalid type: a map, expected a sequence");
      role = Role::list;
    } else if (*at == -2) {
      items.emplace_back();
      role = object ? Role::item_object : Role::item_array;
    } else if (*at == kSizeField && !object && open_.back().role != Role::size) {
      role = Role::size;
    } else if (*at >= 0) {
      return refuse(fmt::format("invalid type: {}, expected {}", object ? "a map" : "a sequence",
                                *at == kSizeField ? "a size" : "a value"));
    }
    open_.push_back(Frame{role});
    return true;
  }

  bool scalar(const Scalar& v) {
    auto at = slot();
    if (!at) return refuse(at.error());
    if (*at == -1) return true;
    if (*at == -3) return refuse(fmt::format("invalid type: {}, expected a sequence", described(v)));
    if (*at == -2) return refuse(fmt::format("invalid type: {}, expected a saved item", described(v)));
    if (open_.back().role == Role::size) {
      Frame& f = open_.back();
      if (v.type != Scalar::Type::unsigned_number) return refuse(fmt::format("invalid type: {}, expected u64", described(v)));
      f.size[f.count++] = v.number;
      return true;
    }
    return fill(items.back(), *at, v);
  }

  bool fill(Snippet& s, int field, const Scalar& v) {
    auto text = [&]() -> std::optional<std::string> {
      if (v.type != Scalar::Type::string) return std::nullopt;
      return *v.text;  // a copy: the parser's buffer keeps its room for the next long text
    };
    auto optional_text = [&](std::optional<std::string>& into) {
      if (v.type == Scalar::Type::null) {
        into.reset();
        return true;
      }
      into = text();
      return into ? true : refuse(fmt::format("invalid type: {}, expected a string", described(v)));
    };
    switch (field) {
      case 0:
        if (v.type != Scalar::Type::unsigned_number) return refuse(fmt::format("invalid type: {}, expected u64", described(v)));
        s.id = v.number;
        return true;
      case 1:
      case 2: {
        auto t = text();
        if (!t) return refuse(fmt::format("invalid type: {}, expected a string", described(v)));
        (field == 1 ? s.name : s.text) = std::move(*t);
        return true;
      }
      case 3: {
        if (v.type != Scalar::Type::string) return refuse(fmt::format("invalid type: {}, expected a string", described(v)));
        const std::string& word = *v.text;
        if (word == "text") s.kind = SnippetKind::Text;
        else if (word == "image") s.kind = SnippetKind::Image;
        else if (word == "file") s.kind = SnippetKind::File;
        else return refuse(fmt::format("unknown variant `{}`, expected one of `text`, `image`, `file`", word));
        return true;
      }
      case 4: return optional_text(s.image);
      case 5: return optional_text(s.path);
      case 6:
        if (inline_preview_ && v.type == Scalar::Type::string && v.text->starts_with("data:")) {
          if (auto name = inline_preview_(*v.text)) {
            s.thumb = std::move(name);
            return true;
          }
        }
        return optional_text(s.thumb);
      case kSizeField:
        if (v.type != Scalar::Type::null) return refuse("invalid size, expected two numbers");
        s.size.reset();
        return true;
    }
    return true;
  }
};

// A file's bytes a piece at a time, up to a cap, as the parser takes them. A read that fails or
// goes past the cap ends the bytes early, which the parser then refuses.
class Pieces {
 public:
  Pieces(int fd, std::size_t max_bytes) : fd_(fd), left_(max_bytes + 1) {}

  bool at_end() {
    if (at_ == size_) fill();
    return at_ == size_;
  }
  char peek() const { return buffer_[at_]; }
  void next() { ++at_; }
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  void fill() {
    if (failure_ || left_ == 0) return;
    at_ = 0;
    const ssize_t n = read_fully(fd_, buffer_.data(), std::min(buffer_.size(), left_));
    if (n < 0) {
      failure_ = os_error_text(errno);
      size_ = 0;
      return;
    }
    size_ = static_cast<std::size_t>(n);
    left_ -= size_;
    if (left_ == 0) {
      failure_ = "The file grew past its cap while it was read";
      size_ = 0;
    }
  }

  int fd_;
  std::size_t left_;  // one byte past the cap tells a file that grew meanwhile
  std::string buffer_ = std::string(1 << 20, '\0');
  std::size_t at_ = 0, size_ = 0;
  std::optional<std::string> failure_;
};

// The parser walks the pieces through this: one byte a step, the end where the bytes end.
struct PieceIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  Pieces* pieces = nullptr;  // none: the end

  char operator*() const { return pieces->peek(); }
  PieceIterator& operator++() {
    pieces->next();
    return *this;
  }
  void operator++(int) { pieces->next(); }
  bool operator==(const PieceIterator& other) const { return done() == other.done(); }

 private:
  bool done() const { return !pieces || pieces->at_end(); }
};

template <class Iterator>
Result<std::vector<Snippet>> parse_between(Iterator first, Iterator last, const InlinePreview& inline_preview) {
  SavedReader reader(inline_preview);
  bool parsed = false;
  try {
    parsed = Json::sax_parse(first, last, &reader, nlohmann::detail::input_format_t::json,
                             /*strict=*/true, /*ignore_comments=*/false);
  } catch (const Json::exception& e) {
    return fail(std::string(e.what()));
  }
  if (!parsed) return fail(reader.error.empty() ? std::string("invalid JSON") : reader.error);
  return std::move(reader.items);
}

}  // namespace

Result<std::vector<Snippet>> parse_snippets(std::string_view bytes, const InlinePreview& inline_preview) {
  return parse_between(bytes.begin(), bytes.end(), inline_preview);
}

Result<std::vector<Snippet>> read_snippets_file(const fs::path& path, std::size_t max_bytes,
                                                const InlinePreview& inline_preview) {
  QF_TRY(fd, open_regular_file(path));
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return fail("The file is larger than {} MB", (max_bytes + (1 << 20) - 1) >> 20);
  Pieces pieces(fd.get(), max_bytes);
  auto items = parse_between(PieceIterator{&pieces}, PieceIterator{}, inline_preview);
  if (pieces.failure()) return fail(*pieces.failure());
  return items;
}

}  // namespace qf::gallery
