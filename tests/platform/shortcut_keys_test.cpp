/*
 * Checks how shortcut texts are read, compared and shown, largely with tables of a text and its
 * expected result. parse_shortcut gives a combo or an error, and the combo's text() is the one
 * normal form of its spellings; same_shortcut has to agree with that reading. key_display has a
 * table of its own, which includes texts that parsing refuses, such as "alt+".
 */
#include "platform/shortcut_keys.h"

#include <gtest/gtest.h>

namespace qf::platform {
namespace {

TEST(ShortcutKeys, ParsesToNormalisedCombos) {
  struct Case {
    const char* text;
    const char* normalised;
  } cases[] = {
      {"alt+q", "alt+KeyQ"},
      {"Alt+KeyQ", "alt+KeyQ"},
      {"ctrl+shift+space", "ctrl+shift+Space"},
      {"shift + ctrl + Space", "ctrl+shift+Space"},
      {"alt+KeyC", "alt+KeyC"},
      {"alt+Backquote", "alt+Backquote"},
      {"alt+`", "alt+Backquote"},
      {"ctrl+alt+v", "ctrl+alt+KeyV"},
      {"alt+shift+v", "alt+shift+KeyV"},
      {"super+Digit1", "super+Digit1"},
      {"win+1", "super+Digit1"},
      {"ctrl+F12", "ctrl+F12"},
      {"control+option+up", "ctrl+alt+ArrowUp"},
  };
  for (const auto& c : cases) {
    auto combo = parse_shortcut(c.text);
    ASSERT_TRUE(combo) << c.text << ": " << combo.error();
    EXPECT_EQ(combo->text(), c.normalised) << c.text;
    // The normal form must read back to an equal combo, or a shortcut kept as text() would change
    // when read again.
    EXPECT_EQ(parse_shortcut(combo->text()).value(), *combo) << c.text;
  }
}

TEST(ShortcutKeys, RefusesTextsThatNameNoSingleKey) {
  for (const char* text : {"", "  ", "alt", "alt+", "ctrl+shift", "alt+q+w", "alt+Keyboard",
                           "alt+F25", "alt+Digit10", "hyper+q", "alt++q"}) {
    EXPECT_FALSE(parse_shortcut(text)) << '"' << text << '"';
  }
}

TEST(ShortcutKeys, SameShortcutComparesCombinationsNotTexts) {
  EXPECT_TRUE(same_shortcut("alt+q", "Alt+KeyQ"));
  EXPECT_TRUE(same_shortcut("ctrl+alt+v", "alt+ctrl+v"));
  EXPECT_TRUE(same_shortcut("alt+Backquote", "alt+`"));
  EXPECT_FALSE(same_shortcut("alt+q", "alt+shift+q"));
  // A text that doesn't parse equals nothing, not even itself.
  EXPECT_FALSE(same_shortcut("alt+nonsense", "alt+nonsense"));
}

TEST(ShortcutKeys, KeyDisplay) {
  struct Case {
    const char* text;
    const char* shown;
  } cases[] = {
      {"alt+KeyC", "Alt+C"},          {"ctrl+shift+Digit1", "Ctrl+Shift+1"},
      {"alt+shift+v", "Alt+Shift+v"}, {"ctrl+shift+space", "Ctrl+Shift+space"},
      {"alt+F5", "Alt+F5"},           {"super+Digit5", "Win+5"},
      {"alt+", "Alt+"},               {"CONTROL + command+keyq", "Ctrl+Win+keyq"},
      {"super+Key", "Win+"},          {"alt + Backquote", "Alt+Backquote"},
      {"F5", "F5"},
  };
  // Display doesn't normalise the key: a Key or Digit prefix in that exact case is dropped (KeyC
  // gives C), while v stays v and keyq stays keyq.
  for (const auto& c : cases) EXPECT_EQ(key_display(c.text), c.shown) << c.text;
}

}  // namespace
}  // namespace qf::platform
