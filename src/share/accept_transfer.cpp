// Answering a waiting batch: accepting moves its checked files into Downloads and its texts to
// the clipboard; declining drops them.
#include "share/transfers.h"

#include <fmt/format.h>

#include "common/heap.h"
#include "common/text.h"
#include "files/naming/kinds.h"
#include "share/batch_places.h"
#include "share/staged_files.h"

namespace qf::share {

namespace {

struct Unsaved {
  std::string name;
  bool missing = false;
};

// One sentence on the staged files that were not saved, naming the first.
std::string unsaved_sentence(const std::vector<Unsaved>& unsaved) {
  if (unsaved.size() == 1)
    return fmt::format("\"{}\" was {} on this PC while it waited, so it wasn't saved.", unsaved[0].name,
                       unsaved[0].missing ? "removed" : "changed");
  std::size_t missing = std::ranges::count_if(unsaved, [](const Unsaved& u) { return u.missing; });
  std::string_view what = missing == 0 ? "changed" : missing == unsaved.size() ? "removed" : "changed or removed";
  std::size_t more = unsaved.size() - 1;
  return fmt::format("\"{}\" and {} more {} were {} on this PC while they waited, so they weren't saved.",
                     unsaved[0].name, more, more == 1 ? "file" : "files", what);
}


// An answered batch's texts leave memory at once (not only their contents: the strings'
// room too).
void drop_texts(Transfer& t) {
  if (!t.texts.empty()) give_back_freed_memory_soon();
  std::vector<std::string>().swap(t.texts);
  t.text_bytes = 0;
}

}  // namespace

std::string transfer_summary(const Transfer& t) {
  std::vector<std::string> parts;
  if (t.files.size() == 1) {
    parts.push_back(is_picture_path(t.files[0].name) ? std::string("a photo") : "\"" + t.files[0].name + "\"");
  } else if (t.files.size() > 1) {
    bool pictures = std::all_of(t.files.begin(), t.files.end(), [](const auto& f) { return is_picture_path(f.name); });
    parts.push_back(fmt::format("{} {}", t.files.size(), pictures ? "photos" : "files"));
  }
  if (t.texts.size() == 1) {
    parts.push_back(trim_white_space(t.texts[0]).starts_with("http") ? "a link" : "some text");
  } else if (t.texts.size() > 1) {
    parts.push_back(fmt::format("{} notes", t.texts.size()));
  }
  if (parts.empty()) return "";
  return parts.size() == 1 ? parts[0] : parts[0] + " and " + parts[1];
}

Result<std::string> accept_transfer(Share& share, const std::string& id) {
  auto taken = share.state.with_locked([&](ShareState& s) -> std::optional<Transfer> {
    Transfer* t = find_transfer(s, id);
    if (!t || t->status != "waiting") return std::nullopt;
    t->status = "accepted";
    t->answered = s.clock();
    return *t;
  });
  if (!taken) return fail("That transfer is gone");
  const Transfer& t = *taken;
  // A failure leaves the batch waiting with what is still in its folder.
  auto put_back = [&](std::vector<IncomingFile> files, std::vector<std::string> texts) {
    share.state.with_locked([&](ShareState& s) {
      if (Transfer* live = find_transfer(s, id); live && live->status == "accepted") {
        live->status = "waiting";
        live->answered = 0;
        live->files = std::move(files);
        live->texts = std::move(texts);
      }
    });
  };

  fs::path dest = share.links.desktop ? share_downloads_folder(*share.links.desktop) : fs::path();
  std::error_code ec;
  if (dest.empty()) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  else fs::create_directories(dest, ec);
  if (ec) {
    put_back(t.files, t.texts);
    return fail(os_error_text(ec.value()));
  }
  // Each staged file is checked against what arrived before it is moved: one changed or gone
  // while the batch waited is left out, and the answer says so.
  std::vector<fs::path> targets;
  std::vector<IncomingFile> saved;
  std::vector<Unsaved> unsaved;
  auto with_unsaved = [&](const std::string& text) {
    if (unsaved.empty()) return text;
    return fmt::format("{}{} {}", text, text.ends_with('.') ? "" : ".", unsaved_sentence(unsaved));
  };
  std::uint64_t read_back_left = kReadBackPerAnswer;
  for (std::size_t i = 0; i < t.files.size(); ++i) {
    const IncomingFile& file = t.files[i];
    fs::path source = t.folder / file.name;
    StagedCheck checked = check_staged(source, file, read_back_left);
    if (checked.verdict == Staged::missing || checked.verdict == Staged::changed) {
      unsaved.push_back({file.name, checked.verdict == Staged::missing});
      continue;
    }
    Result<fs::path> moved = checked.verdict == Staged::intact ? move_into(source, checked.fd.get(), dest, file.name)
                                                               : fail(checked.error);
    if (!moved) {
      put_back({t.files.begin() + static_cast<std::ptrdiff_t>(i), t.files.end()}, t.texts);
      return fail(with_unsaved(moved.error()));
    }
    targets.push_back(*moved);
    saved.push_back(file);
  }
  taken->files = saved;
  std::string summary = transfer_summary(t);
  std::string clip_error;
  if (!t.texts.empty()) {
    std::string joined;
    for (const auto& text : t.texts) joined += (joined.empty() ? "" : "\n\n") + text;
    auto written = share.links.copy_text   ? share.links.copy_text(joined)
                   : share.links.clipboard ? share.links.clipboard->write_text(joined)
                                           : Status(fail("There is no clipboard"));
    if (!written) clip_error = written.error();
  }
  if (!clip_error.empty() && targets.empty()) {
    put_back({}, t.texts);
    return fail(with_unsaved(clip_error));
  }
  remove_folder(t.folder);
  if (!targets.empty() && share.links.save_to_gallery) share.links.save_to_gallery(targets);

  std::string sentence;
  if (t.files.empty() && t.texts.empty())
    sentence = unsaved_sentence(unsaved);
  else if (!clip_error.empty())
    sentence = with_unsaved(fmt::format("Got {} from {}: saved in Downloads/Quillfern, but the text couldn't be copied: {}",
                                        summary, t.from, clip_error));
  else if (t.texts.empty())
    sentence = with_unsaved(fmt::format("Got {} from {}: saved in Downloads/Quillfern.", summary, t.from));
  else if (t.files.empty())
    sentence = with_unsaved(fmt::format("Got {} from {}: copied, ready to paste.", summary, t.from));
  else
    sentence = with_unsaved(fmt::format("Got {} from {}: files in Downloads/Quillfern, text copied.", summary, t.from));
  share.state.with_locked([&](ShareState& s) {
    // The record keeps what was saved, as the history does; its texts are on the clipboard and
    // only its status is read from now on.
    if (Transfer* live = find_transfer(s, id); live && live->status == "accepted" && live->serial == t.serial) {
      live->files = std::move(saved);
      drop_texts(*live);
    }
    add_share_history(s, sentence, unsaved.empty());
  });
  if (share.links.notify) share.links.notify(sentence);
  share.emit_changed();
  if (!targets.empty() || !t.texts.empty()) return sentence;
  return fail(sentence);
}

Result<std::string> share_answer(Share& share, const std::string& id, bool accept, bool always) {
  if (always) {
    share.state.with_locked([&](ShareState& s) {
      if (Transfer* t = find_transfer(s, id); t && t->token)
        for (auto& d : s.stored.devices)
          if (d.token == *t->token) d.auto_accept = true;
      save_share_json(s);
    });
  }
  Result<std::string> result = std::string("Turned down.");
  if (accept) {
    result = accept_transfer(share, id);
  } else {
    share.state.with_locked([&](ShareState& s) {
      // Whatever its status: the sender reads "declined" and nothing is left in its folder.
      // Declined already: the user has seen it go once.
      Transfer* t = find_transfer(s, id);
      if (!t || t->status == "declined") return;
      t->status = "declined";
      t->answered = s.clock();
      remove_folder(t->folder);
      add_share_history(s, fmt::format("Turned down {} from {}", transfer_summary(*t), t->from), false);
      // Kept for its sender to read the answer, it holds none of the texts turned down: answers
      // are kept by the thousand, beside the bound on texts held.
      drop_texts(*t);
    });
  }
  share.emit_changed();
  return result;
}

}  // namespace qf::share
