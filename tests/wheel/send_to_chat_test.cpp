// The wheel's "Chat" choice on real pictures: which are sent as they are, which are fitted and
// compressed, what reaches the clipboard and the Chats page's waiting files.
#include <sys/stat.h>

#include <cstdlib>

#include "wheel/send_to_chat.h"

#include "files/images/fixtures.h"
#include "files/images/images.h"
#include "wheel_fixture.h"

namespace qf::wheel::test {
namespace {

class SendToChat : public WheelFixture {
 protected:
  // A PNG `width` pixels wide, padded after its end to exactly `bytes` when that is given.
  fs::path png(const std::string& name, int width, int height, std::uintmax_t bytes = 0) {
    fs::path path = dir / name;
    qf::test::save(qf::test::quadrants(width, height), path);
    if (bytes) {
      std::string data = read_file(path);
      EXPECT_LT(data.size(), bytes);
      data.resize(bytes, '\0');
      write_file(path, data);
    }
    return path;
  }
  std::string send(const std::vector<fs::path>& paths) { return send_to_chat(area, paths); }
  Json pending() { return chats_pending(); }
  Json clipboard() { return headless.recorded()["clipboard"]; }
};

constexpr const char* kTail = ". Open a chat and press Ctrl+V, or drag them in.";

TEST_F(SendToChat, SizeAndFormatBoundaries) {
  struct Case {
    fs::path path;
    bool reencoded;
  } cases[] = {
      {png("edge.png", 2560, 40, 2'500'000), false},
      {png("heavy.png", 2560, 40, 2'500'001), true},
      {png("wide.png", 2561, 40), true},
      {png("tall.png", 40, 2561), true},
      {png("small.png", 1600, 1200), false},
      {[&] { fs::path p = dir / "tiny.bmp"; qf::test::save(qf::test::quadrants(20, 10), p); return p; }(), true},
  };
  for (const auto& c : cases) {
    std::string message = send({c.path});
    EXPECT_EQ(message, std::string("Copied 1 file") + (c.reencoded ? " (1 made smaller)" : "") + kTail) << c.path;
    ASSERT_EQ(pending().size(), 1u);
    fs::path sent = pending()[0].get<std::string>();
    if (c.reencoded) {
      EXPECT_EQ(sent.filename(), c.path.stem().string() + ".jpg");
      EXPECT_NE(sent.parent_path(), dir.path());
    } else {
      EXPECT_EQ(sent, c.path);
    }
    // One picture goes to the clipboard as a picture, at the size sent.
    auto sides = picture_dimensions(sent);
    ASSERT_TRUE(sides);
    EXPECT_EQ(clipboard()["picture"]["width"], sides->first);
    EXPECT_EQ(clipboard()["picture"]["height"], sides->second);
  }
  // Only the long side decides the fit: 1920 stays, larger shrinks to 1920.
  EXPECT_EQ(picture_dimensions(fs::path(pending()[0].get<std::string>()))->first, 20u);
  send({png("w1920.bmp", 1920, 50)});
  EXPECT_EQ(picture_dimensions(fs::path(pending()[0].get<std::string>()))->first, 1920u);
}

TEST_F(SendToChat, MixedFilesGoAsAFileListInOrderAndTheMainWindowOpensOnChats) {
  fs::path pdf = dir / "doc.pdf";
  write_file(pdf, "%PDF-1.4");
  fs::path big = dir / "big.jpg";
  qf::test::save(qf::test::photo_like(4000, 3000), big, "[Q=95]");
  fs::path folder = dir / "folder";
  fs::create_directories(folder);
  std::string message = send({pdf, dir / "missing.txt", folder, big});
  EXPECT_EQ(message, std::string("Copied 2 files (1 made smaller)") + kTail);
  Json sent = pending();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], pdf.string());
  fs::path made = sent[1].get<std::string>();
  EXPECT_EQ(made.filename(), "big.jpg");
  EXPECT_EQ(*picture_dimensions(made), (std::pair<std::uint32_t, std::uint32_t>{1920, 1440}));
  EXPECT_LE(fs::file_size(made), 2'000'000u);
  struct stat st {};
  ASSERT_EQ(::stat(made.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // a private folder, never a shared fixed name
  EXPECT_EQ(clipboard()["files"], sent);

  EXPECT_EQ(headless.recorded()["events"], Json::array({{{"window", "main"}, {"event", "chats-pending"}, {"payload", sent}}}));
  EXPECT_EQ(pages_shown, std::vector<std::string>{"chats"});

  // The next send removes the pictures of this one and replaces the waiting list.
  fs::path text = dir / "note.txt";
  write_file(text, "x");
  EXPECT_EQ(send({text}), std::string("Copied 1 file") + kTail);
  EXPECT_FALSE(fs::exists(made.parent_path()));
  EXPECT_EQ(pending(), Json::array({text.string()}));
  EXPECT_EQ(clipboard()["files"], Json::array({text.string()}));
}

TEST_F(SendToChat, FailuresTouchNeitherTheClipboardNorTheWaitingFiles) {
  fs::path text = dir / "keep.txt";
  write_file(text, "x");
  send({text});
  headless.set_answers({{"reset", true}});
  fs::path folder = dir / "only-a-folder";
  fs::create_directories(folder);
  EXPECT_EQ(send({folder, dir / "gone.png"}), "Send to chat works with files, not folders.");
  fs::path broken = dir / "broken.bmp";
  write_file(broken, "BM not really a picture");
  std::string message = send({png("fine.png", 3000, 20), broken});
  EXPECT_EQ(message, load_picture(broken).error());
  EXPECT_EQ(headless.recorded()["clipboardWrites"], Json::array());
  EXPECT_EQ(headless.recorded()["events"], Json::array());
  EXPECT_EQ(pages_shown.size(), 1u);  // only the first send's
  EXPECT_EQ(pending(), Json::array({text.string()}));
}

// The copy is the program's own: the clipboard monitor leaves it out of the history and the
// saved items.
TEST_F(SendToChat, TheCopyIsKnownAsTheProgramsOwn) {
  fs::path text = dir / "note.txt";
  write_file(text, "x");
  for (const auto& sent : {std::vector<fs::path>{text}, std::vector<fs::path>{png("small.png", 40, 30)}}) {
    send(sent);
    EXPECT_EQ(peek(clips).own_seq, headless.recorded()["clipboardSequence"].get<std::uint32_t>());
  }
}

// Restores an environment variable when it goes.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedVariable() {
    if (saved_) ::setenv(name_, saved_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// No temporary folder to re-encode into: the send ends with the system's reason, and no
// folder is made wherever the program runs.
TEST_F(SendToChat, NoTemporaryFolderEndsWithTheSystemsError) {
  fs::path text = dir / "keep.txt";
  write_file(text, "x");
  send({text});
  headless.set_answers({{"reset", true}});
  fs::path work = dir / "work";
  fs::create_directories(work);
  fs::path before = fs::current_path();
  fs::current_path(work);
  std::string message;
  {
    ScopedVariable runtime("XDG_RUNTIME_DIR", (dir / "no-runtime").c_str());
    ScopedVariable tmp("TMPDIR", (dir / "no-tmp").c_str());
    message = send({png("big.bmp", 30, 20)});
  }
  fs::current_path(before);
  EXPECT_EQ(message, "No such file or directory (os error 2)");
  EXPECT_TRUE(fs::is_empty(work));
  EXPECT_EQ(headless.recorded()["clipboardWrites"], Json::array());
  EXPECT_EQ(pending(), Json::array({text.string()}));
}

}  // namespace
}  // namespace qf::wheel::test
