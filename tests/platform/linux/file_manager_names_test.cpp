// What the copy probe recognises: the file managers' windows, and the file lists they copy.
#include <gtest/gtest.h>

#include "platform/linux/x11_file_manager.h"

namespace qf::platform::linux_desktop {
namespace {

TEST(FileManagerClass, KnownFileManagersAndTheirDesktops) {
  struct Case {
    const char* instance;
    const char* klass;
    bool want;
  };
  const Case cases[] = {
      {"org.gnome.Nautilus", "Org.gnome.Nautilus", true},
      {"nautilus", "Nautilus", true},
      {"nemo", "Nemo", true},
      {"nemo-desktop", "Nemo-desktop", true},
      {"caja", "Caja", true},
      {"desktop_window", "Caja", true},
      {"thunar", "Thunar", true},
      {"xfdesktop", "Xfdesktop", true},
      {"dolphin", "dolphin", true},
      {"pcmanfm", "Pcmanfm", true},
      {"pcmanfm-qt", "pcmanfm-qt", true},
      {"", "", false},
      {"chromium", "Chromium", false},
      {"thunar-settings", "Thunar-settings", false},
      {"quillfern", "Quillfern", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_file_manager_class(c.instance, c.klass), c.want) << c.instance << " / " << c.klass;
}

TEST(UriText, UriListsAndGnomeCopiedFiles) {
  using P = std::vector<fs::path>;
  // RFC 2483 lists: CRLF, comments, escapes; addresses that are no local file are left out.
  EXPECT_EQ(paths_from_uri_text("# from a file manager\r\nfile:///home/u/a%20b.png\r\n"
                                "https://example.org/x\r\nfile:///home/u/%C3%A9t%C3%A9.txt\r\n"),
            (P{"/home/u/a b.png", "/home/u/été.txt"}));
  EXPECT_EQ(paths_from_uri_text("copy\nfile:///tmp/one\nfile:///tmp/two"), (P{"/tmp/one", "/tmp/two"}));
  EXPECT_EQ(paths_from_uri_text("cut\nfile:///tmp/one\n"), (P{"/tmp/one"}));
  // Some programs end the text with a NUL.
  EXPECT_EQ(paths_from_uri_text(std::string_view("file:///tmp/x\0", 14)), (P{"/tmp/x"}));
  EXPECT_EQ(paths_from_uri_text(""), P{});
  EXPECT_EQ(paths_from_uri_text("trash:///a\nsmb://host/share/b\nnot a uri"), P{});
}

}  // namespace
}  // namespace qf::platform::linux_desktop
