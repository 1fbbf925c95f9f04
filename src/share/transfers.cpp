// Answering uploads: an item from a phone or another PC is taken into its batch, or refused
// with why.
#include "share/transfers.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <memory>

#include <fmt/format.h>

#include "common/text.h"
#include "share/batch_notices.h"
#include "share/batch_places.h"
#include "share/room.h"
#include "share/staged_files.h"

namespace qf::share {

namespace {

using Json = nlohmann::json;

constexpr std::size_t kTextLimit = 1'000'000;

// 1 to 40 ASCII letters and digits; anything else (also an empty id, which would name the
// staging folder itself) gets a fresh id.
std::string batch_id(const QueryParams& query) {
  auto it = query.find("batch");
  if (it != query.end() && !it->second.empty() && it->second.size() <= 40 &&
      std::all_of(it->second.begin(), it->second.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      }))
    return it->second;
  return random_hex(8);
}

std::uint64_t announced_total(const QueryParams& query) {
  auto it = query.find("total");
  if (it == query.end()) return 1;
  std::string_view text = it->second;
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 1;
  return std::clamp<std::uint64_t>(n, 1, 500);
}

struct Completion {
  bool complete = false;
  bool auto_accept = false;
  BatchNotice notice;
};

// After an item was recorded: the batch waits once its items are all there. Only the call that
// makes it wait follows up, so notices and auto-accept happen once.
Completion check_complete(ShareState& s, Transfer& t) {
  Completion c;
  if (t.status != "uploading" || t.files.size() + t.texts.size() < t.total) return c;
  t.status = "waiting";
  c.complete = true;
  if (t.token)
    for (const auto& d : s.stored.devices)
      if (d.token == *t.token && d.auto_accept) c.auto_accept = true;
  if (!c.auto_accept) c.notice = notice_for_waiting(s, t);
  return c;
}

void follow_up(Share& share, const std::string& id, const Completion& c) {
  if (!c.complete) return;
  if (c.auto_accept) {
    (void)accept_transfer(share, id);
    return;
  }
  tell(share, c.notice);
  share.emit_changed();
}

std::optional<std::uint64_t> content_length(const httplib::Request& req) {
  if (!req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) return std::nullopt;
  std::string text = req.get_header_value("Content-Length");
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

void receive_upload(Share& share, const httplib::Request& req, httplib::Response& res,
                    const QueryParams& query, const Sender& sender, bool is_text,
                    const RequestHandler::BodyReader& read) {
  std::string id = batch_id(query);
  std::uint64_t total = announced_total(query);
  std::optional<std::string> token;
  if (!sender.is_pc) token = sender.token;
  fs::path root = staging_root(share);
  if (root.empty()) return respond_text(res, 500, "Couldn't save: there is no Downloads folder");
  std::error_code ec;
  fs::create_directories(root.parent_path(), ec);
  if (auto made = make_private_dir(root); !made) return respond_text(res, 500, "Couldn't save: " + made.error());

  struct Opened {
    bool closed = false;
    Take too_many = Take::yes;
    std::optional<EndedFor> ended;  // the batch is one this PC ended
    std::string error;
    fs::path folder;
    std::uint64_t serial = 0;
    FreeSpace free_space;
  };
  Opened opened = share.state.with_locked([&](ShareState& s) {
    Opened out;
    out.free_space = s.free_space ? s.free_space : FreeSpace(disk_free_space);
    std::int64_t now = s.clock();
    const StrangerLimits& limits = s.stranger_limits;
    drop_expired(s);
    keep_answers_bounded(s);
    if (Transfer* t = find_transfer(s, id)) {
      // A batch takes items only from the sender that began it.
      out.closed = !(t->token == token && t->status == "uploading" && (token || began(*t, sender)));
      if (!out.closed) ++t->uploads;
      out.folder = t->folder;
      out.serial = t->serial;
      return out;
    }
    if (!token) {
      // A later item of a batch this PC ended is told why, as the cut upload was: opened
      // afresh, the batch could never complete.
      if ((out.ended = s.ended.find(sender.address, id))) return out;
      // The sender is refused only at its own bound, or when more addresses hold batches than
      // there is room for; nothing anyone holds is taken for it.
      Held mine = held_by(s, &sender.address), all = held_by(s, nullptr);
      Room room{limits.transfers_per_address, limits.transfers_in_all};
      if ((out.too_many = may_take(room, mine.transfers, all.transfers, all.addresses)) != Take::yes) return out;
    }
    out.folder = root / id;
    if (auto made = make_private_dir(out.folder); !made) out.error = made.error();
    std::string from = "Phone";
    if (sender.is_pc) {
      from = sender.name + " (PC)";
    } else {
      for (const auto& d : s.stored.devices)
        if (d.token == sender.token) from = d.name;
    }
    Transfer made{id, from, {}, {}, "uploading", out.folder, token, total,
                  static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0))};
    made.active = now;
    if (!token) made.address = sender.address;
    made.uploads = 1;
    made.serial = out.serial = ++s.transfers_made;
    s.transfers.push_back(std::move(made));
    return out;
  });
  if (opened.closed) return respond_text(res, 409, "That transfer is closed");
  if (opened.ended) return respond_ended(res, *opened.ended);
  if (opened.too_many != Take::yes) return respond_too_many(res, opened.too_many);
  BatchUse use(share, id, opened.serial);
  if (!opened.error.empty()) return respond_text(res, 500, "Couldn't save: " + opened.error);
  // An item that found its batch no longer open: answered by the user meanwhile, the item is
  // simply dropped and the sender reads the answer from the batch. (Nothing else ends a batch
  // while an upload arrives into it: nothing is taken from one sender for another.)
  auto answer_unkept = [&] { respond_json(res, Json{{"batch", id}}); };
  // Past a bound, told why; or the batch went.
  auto refuse = [&](const Refusal& refusal) {
    if (refusal.why == Refusal::Why::gone) return answer_unkept();
    respond_refused(res, refusal);
  };
  // The server ended this upload's body for its pace; should the batch then end, it ended so.
  auto cut_here = [&] {
    if (!current_body_too_slow()) return false;
    share.state.with_locked([&](ShareState& s) {
      if (Transfer* t = open_transfer(s, id, token)) t->cut_for_pace = true;
    });
    respond_ended(res, EndedFor::pace);
    return true;
  };

  Completion completion;
  if (is_text) {
    Allowance allowance(share, id, sender, Kind::text, opened.folder, opened.free_space);
    if (auto length = content_length(req); length && !allowance.admit(std::min<std::uint64_t>(*length, kTextLimit)))
      return refuse(allowance.refusal());
    std::string text;
    // Held for as long as the batch waits: room for what was told, not a doubling past it.
    if (auto length = content_length(req)) text.reserve(std::min<std::uint64_t>(*length, kTextLimit));
    bool over = false, refused = false;
    bool whole = read([&](const char* data, std::size_t size) {
      std::size_t room = kTextLimit - text.size();
      std::size_t take = std::min(size, room);
      if (!allowance.cover_text(text.size() + take)) return (refused = true), false;
      text.append(data, take);
      over = size > room;
      return !over;
    });
    if (refused) {
      allowance.settle(0);
      if (!share.state.with_locked([&](ShareState& s) { return open_transfer(s, id, token) != nullptr; }))
        return answer_unkept();
      return refuse(allowance.refusal());
    }
    if (!whole && !over) {
      allowance.settle(0);
      if (cut_here()) return;
      return respond_text(res, 500, fmt::format("Couldn't save: {}", kCutShort));
    }
    if (over) drop_broken_tail(text);
    if (!is_valid_utf8(text)) text.clear();
    if (text.capacity() > text.size() + text.size() / 8) text.shrink_to_fit();
    allowance.settle(text.size());
    bool kept = false;
    completion = share.state.with_locked([&](ShareState& s) {
      Transfer* t = open_transfer(s, id, token);
      if (!t) return Completion{};
      kept = true;
      t->texts.push_back(std::move(text));
      if (t->address == sender.address) t->active = s.clock(), t->cut_for_pace = false;
      return check_complete(s, *t);
    });
    if (!kept) return answer_unkept();
  } else {
    Allowance allowance(share, id, sender, Kind::file, opened.folder, opened.free_space);
    std::optional<std::uint64_t> length = content_length(req);
    if (length) {
      if (auto space = check_free_space(opened.free_space, opened.folder, *length); !space)
        return respond_text(res, 500, "Couldn't save: " + space.error());
      // What can't fit is refused before a byte of it is read.
      if (!allowance.admit(*length)) return refuse(allowance.refusal());
    }
    auto stored = store_file(opened.folder, query, read,
                             [&](std::uint64_t received) { return allowance.arrived(received, length); });
    if (!stored) {
      allowance.settle(0);
      // Declined or ended meanwhile (its folder went with it): the item is dropped.
      if (!share.state.with_locked([&](ShareState& s) { return open_transfer(s, id, token) != nullptr; }))
        return answer_unkept();
      if (allowance.refusal().refused()) return refuse(allowance.refusal());
      if (cut_here()) return;
      return respond_text(res, 500, "Couldn't save: " + stored.error());
    }
    fs::path path = opened.folder / stored->name;
    std::uint64_t size = stored->size;
    allowance.settle(size);
    bool kept = false;
    completion = share.state.with_locked([&](ShareState& s) {
      Transfer* t = open_transfer(s, id, token);
      if (!t) return Completion{};
      kept = true;
      t->files.push_back(IncomingFile{stored->name, size, stored->arrival});
      if (t->address == sender.address) t->active = s.clock(), t->cut_for_pace = false;
      return check_complete(s, *t);
    });
    // Declined or ended meanwhile: the file has no batch to wait in.
    if (!kept) {
      ::unlink(path.c_str());
      return answer_unkept();
    }
  }
  follow_up(share, id, completion);
  respond_json(res, Json{{"batch", id}});
}

}  // namespace qf::share
