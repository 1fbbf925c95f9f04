/*
 * Turns shortcut text typed in many spellings into one canonical KeyCombo, and back into text.
 * Parsing splits at the plus signs, lowers the case of each part and tries it first as a modifier,
 * then as a key, so order and case don't matter. The key names it yields ("KeyV", "Digit5",
 * "ArrowUp") are the one form that the rest of the code compares. Display text takes a separate
 * path that shares the splitting but checks nothing, so it also works on text that doesn't parse.
 */
#include "platform/shortcut_keys.h"

#include <array>
#include <cctype>
#include <optional>
#include <utility>
#include <vector>

namespace qf::platform {

namespace {

// Returns a view into the caller's text, not a copy, so the parts made from it last only as long
// as that text. The casts matter because isspace is undefined for negative char values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Keeps empty parts, so the parser can refuse them: "ctrl++" gives "ctrl", "" and "". There is at
// least one part even for empty text, which key_display relies on.
std::vector<std::string_view> split_plus(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t plus = text.find('+', start);
    parts.push_back(trim(text.substr(start, plus == std::string_view::npos ? plus : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return parts;
}

// Expects lower case. "cmdorctrl" means Ctrl here, while plain "cmd" means Super.
std::optional<Modifier> modifier_named(std::string_view lower) {
  if (lower == "alt" || lower == "option") return kAlt;
  if (lower == "ctrl" || lower == "control" || lower == "cmdorctrl" ||
      lower == "commandorcontrol")
    return kCtrl;
  if (lower == "shift") return kShift;
  if (lower == "super" || lower == "win" || lower == "meta" || lower == "cmd" ||
      lower == "command")
    return kSuper;
  return std::nullopt;
}

// Other spellings of the key-code names, lower case.
constexpr std::array<std::pair<std::string_view, std::string_view>, 44> kKeyAliases{{
    {"space", "Space"},         {"backquote", "Backquote"},   {"`", "Backquote"},
    {"minus", "Minus"},         {"-", "Minus"},               {"equal", "Equal"},
    {"=", "Equal"},             {"bracketleft", "BracketLeft"}, {"[", "BracketLeft"},
    {"bracketright", "BracketRight"}, {"]", "BracketRight"},  {"backslash", "Backslash"},
    {"\\", "Backslash"},        {"semicolon", "Semicolon"},   {";", "Semicolon"},
    {"quote", "Quote"},         {"'", "Quote"},               {"comma", "Comma"},
    {",", "Comma"},             {"period", "Period"},         {".", "Period"},
    {"slash", "Slash"},         {"/", "Slash"},               {"enter", "Enter"},
    {"return", "Enter"},        {"tab", "Tab"},               {"escape", "Escape"},
    {"esc", "Escape"},          {"backspace", "Backspace"},   {"delete", "Delete"},
    {"del", "Delete"},          {"insert", "Insert"},         {"home", "Home"},
    {"end", "End"},             {"pageup", "PageUp"},         {"pagedown", "PageDown"},
    {"arrowup", "ArrowUp"},     {"up", "ArrowUp"},            {"arrowdown", "ArrowDown"},
    {"down", "ArrowDown"},      {"arrowleft", "ArrowLeft"},   {"left", "ArrowLeft"},
    {"arrowright", "ArrowRight"}, {"right", "ArrowRight"},
}};

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Expects trimmed, lower-case text and returns the canonical name. The long forms of letters and
// digits drop their prefix and go round again: "keyq" becomes "q", which gives "KeyQ".
std::optional<std::string> key_named(std::string_view lower) {
  if (lower.size() == 1 && lower[0] >= 'a' && lower[0] <= 'z')
    return std::string("Key") + static_cast<char>(std::toupper(lower[0]));
  if (lower.size() == 1 && lower[0] >= '0' && lower[0] <= '9') return std::string("Digit") + lower[0];
  if (lower.size() == 4 && lower.starts_with("key") && lower[3] >= 'a' && lower[3] <= 'z')
    return key_named(lower.substr(3));
  if (lower.size() == 6 && lower.starts_with("digit") && std::isdigit(static_cast<unsigned char>(lower[5])))
    return key_named(lower.substr(5));
  if (lower.size() == 7 && lower.starts_with("numpad") && std::isdigit(static_cast<unsigned char>(lower[6])))
    return std::string("Numpad") + lower[6];
  if (lower.size() >= 2 && lower[0] == 'f' && all_digits(lower.substr(1))) {
    int n = std::stoi(std::string(lower.substr(1)));
    if (n >= 1 && n <= 24) return "F" + std::to_string(n);
  }
  // A plus sign can't be an alias, because the text was already split at it; its key is reached as
  // "=" or "equal".
  for (const auto& [alias, code] : kKeyAliases)
    if (alias == lower) return std::string(code);
  return std::nullopt;
}

}  // namespace

// Writes the modifiers in a fixed order, whatever order they were typed in: "shift+ctrl+q" comes
// back as "ctrl+shift+KeyQ". The result parses to the same combination.
std::string KeyCombo::text() const {
  std::string out;
  if (modifiers & kCtrl) out += "ctrl+";
  if (modifiers & kAlt) out += "alt+";
  if (modifiers & kShift) out += "shift+";
  if (modifiers & kSuper) out += "super+";
  return out + key;
}

Result<KeyCombo> parse_shortcut(std::string_view text) {
  // Tested before splitting, which would otherwise report blank text as having an empty part.
  if (trim(text).empty()) return fail("The shortcut is empty");
  KeyCombo combo;
  for (std::string_view part : split_plus(text)) {
    if (part.empty()) return fail("The shortcut \"{}\" has an empty part", text);
    std::string lower = ascii_lower(part);
    if (auto mod = modifier_named(lower)) {
      // Naming a modifier twice, as in "alt+option+v", just sets the same bit again.
      combo.modifiers |= *mod;
      continue;
    }
    auto key = key_named(lower);
    if (!key) return fail("\"{}\" isn't a key that a shortcut can use", part);
    // Exactly one key is allowed, so "a+b" fails here and "ctrl+shift" fails after the loop.
    if (!combo.key.empty()) return fail("The shortcut \"{}\" names more than one key", text);
    combo.key = std::move(*key);
  }
  if (combo.key.empty()) return fail("The shortcut \"{}\" needs a key besides the modifiers", text);
  return combo;
}

// Compares the parsed forms, so "Ctrl+v" equals "control+KeyV". Text that doesn't parse equals
// nothing, not even itself.
bool same_shortcut(std::string_view a, std::string_view b) {
  auto ca = parse_shortcut(a);
  auto cb = parse_shortcut(b);
  return ca && cb && *ca == *cb;
}

std::string key_display(std::string_view text) {
  std::string out;
  for (std::string_view part : split_plus(text)) {
    // The prefixes are matched with their capitals, as the canonical names have them: "ctrl+KeyV"
    // shows as "Ctrl+V". Parts not recognised below are shown as written.
    if (part.starts_with("Key")) part.remove_prefix(3);
    else if (part.starts_with("Digit")) part.remove_prefix(5);
    std::string lower = ascii_lower(part);
    if (lower == "alt") out += "Alt";
    else if (lower == "ctrl" || lower == "control") out += "Ctrl";
    else if (lower == "shift") out += "Shift";
    else if (lower == "super" || lower == "cmd" || lower == "command") out += "Win";
    else out += part;
    out += '+';
  }
  // Each part added a plus sign after itself; this drops the last one.
  out.pop_back();
  return out;
}

}  // namespace qf::platform
