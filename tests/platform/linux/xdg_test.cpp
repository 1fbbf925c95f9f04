// Known folders and start at log-in, against private XDG folders.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/linux/autostart.h"
#include "platform/linux/xdg_desktop.h"
#include "support/temp_dir.h"

namespace qf::platform::linux_desktop {
namespace {

using test::read_file;
using test::ScopedHome;
using test::TempDir;
using test::write_file;

// One XdgDesktop is asked before and after each setenv, so the variable has to be read at every
// call: a folder kept from construction would fail the check for dir/data.
TEST(XdgDesktop, DataFolderFollowsXdgDataHomeElseHome) {
  TempDir dir;
  ScopedHome home(dir.path());
  XdgDesktop desktop;
  EXPECT_EQ(desktop.app_data_dir(), dir / "home/.local/share/com.brambold.app");
  ::setenv("XDG_DATA_HOME", "relative/data", 1);  // not absolute: ignored, as XDG asks
  EXPECT_EQ(desktop.app_data_dir(), dir / "home/.local/share/com.brambold.app");
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  EXPECT_EQ(desktop.app_data_dir(), dir / "data/com.brambold.app");
  EXPECT_FALSE(std::filesystem::exists(dir / "data")) << "resolving creates nothing";
}

TEST(XdgDesktop, DownloadsAndPicturesComeFromUserDirs) {
  TempDir dir;
  ScopedHome home(dir.path());
  XdgDesktop desktop;
  EXPECT_EQ(desktop.downloads_dir(), dir / "home/Downloads");
  EXPECT_EQ(desktop.pictures_dir(), dir / "home/Pictures");
  // The same desktop object must notice a file that appears after its first answers. In the file
  // the pictures value is "/srv/pics \"x\"": the outer quotes go, each \" becomes a plain quote,
  // and the path, being absolute, isn't put under the home folder.
  write_file(dir / "home/.config/user-dirs.dirs",
             "# written by xdg-user-dirs-update\n"
             "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
             "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n"
             "XDG_PICTURES_DIR=\"/srv/pics \\\"x\\\"\"\n");
  EXPECT_EQ(desktop.downloads_dir(), dir / "home/Téléchargements");
  EXPECT_EQ(desktop.pictures_dir(), std::filesystem::path("/srv/pics \"x\""));
}

TEST(XdgAutostart, EntryIsWrittenWithHiddenAndRemoved) {
  TempDir dir;
  ScopedHome home(dir.path());
  XdgAutostart autostart("/opt/Quill fern/bin/quillfern", {"--hidden"});
  fs::path entry = dir / "home/.config/autostart/com.brambold.app.desktop";
  EXPECT_EQ(XdgAutostart::entry_path(), entry);
  ASSERT_EQ(autostart.is_enabled(), false);

  ASSERT_TRUE(autostart.enable());
  std::string text = read_file(entry);
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
  // The path holds a space: unquoted, it would split into the program /opt/Quill and an argument.
  // The line breaks on both sides pin the whole line, so nothing may follow the last argument.
  EXPECT_NE(text.find("\nExec=\"/opt/Quill fern/bin/quillfern\" \"--hidden\"\n"), std::string::npos) << text;
  EXPECT_EQ(autostart.is_enabled(), true);
  ASSERT_TRUE(autostart.enable()) << "enabling twice is fine";

  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(autostart.is_enabled(), false);
  EXPECT_TRUE(autostart.disable()) << "disabling twice is fine";
}

TEST(XdgAutostart, EntrySwitchedOffByTheDesktopCountsAsOff) {
  TempDir dir;
  ScopedHome home(dir.path());
  write_file(dir / "home/.config/autostart/com.brambold.app.desktop",
             "[Desktop Entry]\nType=Application\nExec=quillfern --hidden\nHidden=true\n");
  XdgAutostart autostart("/usr/bin/quillfern", {"--hidden"});
  // The entry file exists here, so its presence alone can't be what decides the answer.
  EXPECT_EQ(autostart.is_enabled(), false);
}

TEST(XdgAutostart, ExecArgumentsAreQuotedSoThePathCannotBecomeACommand) {
  // Inside quotes ", `, $ and \ are escaped, then every backslash is doubled for the string
  // value, and % is a field code unless doubled.
  EXPECT_EQ(desktop_exec_arg("/a b/q"), "\"/a b/q\"");
  // $ gets one backslash for the quoting, doubled for the string value, so two stand before it in
  // the file; the C++ literal shows them as four.
  EXPECT_EQ(desktop_exec_arg("/x/$(rm -rf ~)`id`"), "\"/x/\\\\$(rm -rf ~)\\\\`id\\\\`\"");
  // A backslash becomes two, then four; a quote becomes \", then \\".
  EXPECT_EQ(desktop_exec_arg("/x\\y\"z"), "\"/x\\\\\\\\y\\\\\"z\"");
  EXPECT_EQ(desktop_exec_arg("/100%/q"), "\"/100%%/q\"");

  TempDir dir;
  ScopedHome home(dir.path());
  // A line break in the path would end the Exec line and leave the rest as a line of its own, so
  // enable() refuses and no entry is left behind.
  XdgAutostart broken("/bad\npath/quillfern", {"--hidden"});
  auto result = broken.enable();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Couldn't set up start at log-in: the program's path holds a line break");
  EXPECT_FALSE(fs::exists(XdgAutostart::entry_path()));
}

TEST(XdgAutostart, UnwritableConfigFolderGivesTheSystemError) {
  TempDir dir;
  ScopedHome home(dir.path());
  // A plain file in the folder's place makes this fail for root too, which permission bits alone
  // wouldn't stop.
  write_file(dir / "home/.config/autostart", "a file where the folder should be");
  XdgAutostart autostart("/usr/bin/quillfern", {"--hidden"});
  auto result = autostart.enable();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Couldn't set up start at log-in: ")) << result.error();
  // The system's own wording can differ, so only the fixed parts around it are checked.
  EXPECT_NE(result.error().find("(os error"), std::string::npos) << result.error();
}

}  // namespace
}  // namespace qf::platform::linux_desktop
