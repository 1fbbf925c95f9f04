#include "app/dispatcher.h"

#include <atomic>
#include <memory>
#include <unordered_map>

#include "app/command_args.h"
#include "app/notify.h"
#include "common/heap.h"
#include "common/panic.h"
#include "common/raw_json.h"

#include "wheel/catalogue.h"
#include "wheel/dispatch.h"
#include "wheel/shortcuts.h"
#include "files/runner/converter.h"
#include "files/media/media.h"
#include "gallery/clip_changes.h"
#include "gallery/gallery_window.h"
#include "gallery/notes.h"
#include "gallery/paste.h"
#include "gallery/thumb_address.h"
#include "share/outbox.h"
#include "share/pc_send.h"
#include "share/share_status.h"
#include "share/sharing.h"
#include "share/transfers.h"

namespace qf::app {

// A command's answer: its members stay in the order the command wrote them.
using Json = nlohmann::ordered_json;
using Args = nlohmann::json;

namespace {

using Body = Result<Json> (*)(App& app, const std::string& window, const CommandArgs& args);

struct Command {
  std::string_view name;
  bool async;
  Body body;
};

constexpr bool kSync = false;
constexpr bool kAsync = true;

Json null_json() { return Json(nullptr); }

bool video_tools_ready(App& app) {
  return media::video_tools_ready(media::tools_dir(app.data_dir));
}

// Argument reading follows each command's order; the first failure is the answer.
const Command kCommands[] = {
    // Async: whether ffmpeg is at hand is found by running it, never on the window's thread.
    {"settings_get", kAsync,
     [](App& app, const std::string&, const CommandArgs&) -> Result<Json> {
       return settings_get(app, video_tools_ready(app), media::video_tools_downloadable());
     }},
    {"settings_set", kSync,
     [](App& app, const std::string&, const CommandArgs& a) -> Result<Json> {
       QF_TRY(value, a.value("settings"));
       auto settings = settings_from_json(value);
       if (!settings) return fail(a.error("settings", settings.error()));
       QF_CHECK(settings_set(app, std::move(*settings)));
       return null_json();
     }},
    {"autostart_set", kSync,
     [](App& app, const std::string&, const CommandArgs& a) -> Result<Json> {
       QF_TRY(on, a.boolean("on"));
       QF_CHECK(autostart_set(app, on));
       return null_json();
     }},
    {"activity_list", kSync,
     [](App& app, const std::string&, const CommandArgs&) -> Result<Json> { return activity_list(app); }},
    {"activity_clear", kSync,
     [](App& app, const std::string&, const CommandArgs&) -> Result<Json> {
       activity_clear(app);
       return null_json();
     }},
    {"open_crash_log", kSync,
     [](App& app, const std::string&, const CommandArgs&) -> Result<Json> {
       QF_TRY(text, open_crash_log(app));
       return Json(text);
     }},
    {"open_main_tab", kSync,
     [](App& app, const std::string&, const CommandArgs& a) -> Result<Json> {
       QF_TRY(tab, a.text("tab"));
       gallery::hide_gallery(app.platform);
       show_main_window(app);
       emit_open_tab(app, tab);
       return null_json();
     }},
    {"wheel_plan", kSync,
     [](App&, const std::string&, const CommandArgs& a) -> Result<Json> {
       QF_TRY(paths, a.paths("paths"));
       return wheel::wheel_plan_json(paths);
     }},
    {"run_choice", kAsync,
     [](App& app, const std::string&, const CommandArgs& a) -> Result<Json> {
       QF_TRY(id, a.text("id"));
       QF_TRY(paths, a.paths("paths"));
       return wheel::run_choice(app.wheel, id, paths);
     }},
    // Lists every saved note: on a worker.
    {"shortcuts_get", kAsync,
     [](App& app, const std::string&, const CommandArgs&) -> Result<Json> { return wheel::shortcuts_get(app.wheel); }},
    {"shortcuts_save", kSync,
     [](App& app, const std::string&, const CommandArgs& a) -> Result<Json> {
       QF_TRY(value, a.value("list"));
       auto list = wheel::customs_from_json(value);
       if (!list) return fail(a.error("list", list.error()));
       QF_CHECK(wheel::shortcuts_save(app.wheel, std::move(*list)));
       return null_json();
     }},
    {"convert_images", kAsync,
     [](App& app, const std::string&, const CommandArgs& a) -> Result<Json> {
       QF_TRY(paths, a.paths("paths"));
       QF_TRY(value, a.value("options"));
       auto options = runner::read_image_options(value);
       if (!options) return fail(a.error("options", options.error()));
       std::vector<std::string> texts;
       for (const auto& p : paths) texts.push_back(p.native());
       Json out = Json::array();
       const auto progress = [&app](std::size_t done, std::size_t total) {
         app.platform.events.emit_all("convert-progress", Args::array({done, total}));
       };
       for (const auto& r : runner::convert_images_batch(texts, *options, progress))
         out.push_back(runner::convert_result_json(r));
       return out;
     }},
    {"trim_video", kAsync,
     [](App& app, const std::string&, const CommandArgs& a) -> Result<Json> {
       QF_TRY(path, a.text("path"));
       QF_TRY(start, a.f64("start"));
       if (auto fault = media::trim_time_fault(start)) return fail(a.error("start", *fault));
       QF_TRY(end, a.f64("end"));
       if (auto fault = media::trim_time_fault(end)) return fail(a.error("end", *fault));
       QF_TRY(result, media::trim_video_job(media::tools_dir(app.data_dir), path, start, end, notify_callback(app)));
       record_activity(app, "Video → Trim", result.message, result.created);
       return action_result_json(result);
     }},
    {"media_duration", kAsync,
     [](App& app, const std::string&, const CommandArgs& a) -> Result<Json> {
       QF_TRY(path, a.text("path"));
       auto seconds = media::probe_media_duration(media::tools_dir(app.data_dir), path);
       return seconds ? Json(*seconds) : null_json();
     }},
    {"tools_download", kAsync,
     [](App& app, const std::string&, const CommandArgs&) -> Result<Json> {
       QF_CHECK(media::ensure_ffmpeg(media::tools_dir(app.data_dir), [](const std::string&) {}));
       return null_json();
     }},
    // The lists grow with the user's history: built on a worker, never on the window's thread.
    // With `changes`, what changed since the page's version `since` (the whole list without one).
    {"clip_list", kAsync,
     [](App& app, const std::string&, const CommandArgs& a) -> Result<Json> {
       QF_TRY(changes, a.opt_bool("changes"));
       QF_TRY(since, a.opt_u64("since"));
       if (changes.value_or(false)) return raw_json(gallery::clip_changes_since(app.clips, since));
       return gallery::clip_list_answer(app.clips);
     }},
    // Each waits for its history write and answers its outcome: on a worker, so that neither the
    // write nor finding and moving clips in a long history holds the window. What the window
    // does (hiding the gallery) is carried out on its own thread.
    {"clip_copy", kAsync,
     [](App& app, const std::string&, const CommandArgs& a) -> Result<Json> {
       QF_TRY(id, a.u64("id"));
       QF_CHECK(gallery::clip_copy(app.clips, app.platform.clipboard, id));
       return null_json();
     }},
    {"clip_paste", kAsync,
     [](App& app, const std::string&, const CommandArgs& a) -> Result<Json> {
       QF_TRY(id, a.u64("id"));
       QF_CHECK(gallery::clip_paste(app.clips, app.platform, id));
       return null_json();
     }},
    {"clip_delete", kAsync,
     [](App& app, const std::string&, const CommandArgs& a) -> Result<Json> {
       QF_TRY(id, a.u64("id"));
       QF_CHECK(gallery::clip_delete(app.clips, id));
       return null_json();
     }},
    {"clip_clear", kAsync,
     [](App& app, const std::string&, const CommandArgs&) -> Result<Json> {
       QF_CHECK(gallery::clip_clear(app.clips));
       return null_json();
     }},
    {"clip_stack_start", kSync,
     [](App& app, const std::string&, const CommandArgs& a) -> Result<Json> {
       QF_TRY(ids, a.u64_list("ids"));
       gallery::clip_stack_start(app.clips, app.platform, std::move(ids));
       return null_json();
     }},
    {"clip_transform", kAsync,
     [](App& app, const std::string&, const CommandArgs& a) -> Result<Json> {
       QF_TRY(id, a.u64("id"));
       QF_TRY(action, a.text("action"));
       QF_TRY(paste, a.boolean("paste"));
       QF_TRY(answer, gallery::clip_transform_worker(app.platform, app.clips, id, action, paste));
       return Json(answer);
     }},
    // The whole list, or with `from` and `count` a slice of it for the gallery's strip.
    {"saved_list", kAsync,
     [](App& app, const std::string&, const CommandArgs& a) -> Result<Json> {
       QF_TRY(from, a.opt_u64("from"));
       QF_TRY(count, a.opt_u64("count"));
       QF_TRY(query, a.opt_text("query"));
       if (!from && !count) return raw_json(gallery::saved_list(app.snippets));
       return raw_json(gallery::saved_slice(app.snippets, query.value_or(""), from.value_or(0),
                                            count.value_or(gallery::kMaxSavedSlice)));
     }},
    // The Notes page's list: the notes by name, a slice at a time.
    {"saved_notes", kAsync,
     [](App& app, const std::string&, const CommandArgs& a) -> Result<Json> {
       QF_TRY(from, a.opt_u64("from"));
       QF_TRY(count, a.opt_u64("count"));
       return raw_json(gallery::saved_notes(app.snippets, from.value_or(0), count.value_or(gallery::kMaxSavedSlice)));
     }},
    // Thousands of saved items are written behind: answered before the write, whose failure
    // reaches the calling window as an event.
    {"saved_note", kAsync,
     [](App& app, const std::string& window, const CommandArgs& a) -> Result<Json> {
       QF_TRY(id, a.opt_u64("id"));
       QF_TRY(name, a.text("name"));
       QF_TRY(text, a.text("text"));
       QF_TRY(made, gallery::saved_note(app.snippets, app.platform.events, window, id, name, text));
       return Json(made);
     }},
    {"saved_delete", kAsync,
     [](App& app, const std::string&, const CommandArgs& a) -> Result<Json> {
       QF_TRY(id, a.u64("id"));
       QF_CHECK(gallery::saved_delete(app.snippets, app.platform.events, id));
       return null_json();
     }},
    {"saved_from_clip", kAsync,
     [](App& app, const std::string&, const CommandArgs& a) -> Result<Json> {
       QF_TRY(id, a.u64("id"));
       QF_TRY(message, gallery::saved_from_clip(app.clips, app.snippets, app.platform.events, id));
       return Json(message);
     }},
    {"saved_paste", kAsync,
     [](App& app, const std::string&, const CommandArgs& a) -> Result<Json> {
       QF_TRY(id, a.u64("id"));
       QF_TRY(paste, a.boolean("paste"));
       QF_CHECK(gallery::saved_paste(app.clips, app.snippets, app.platform, id, paste));
       return null_json();
     }},
    {"gallery_open", kSync,
     [](App& app, const std::string&, const CommandArgs&) -> Result<Json> {
       gallery::toggle_gallery(app.platform, app.clips);
       return null_json();
     }},
    {"gallery_hide", kSync,
     [](App& app, const std::string&, const CommandArgs&) -> Result<Json> {
       gallery::hide_gallery(app.platform);
       return null_json();
     }},
    {"gallery_drag", kSync,
     [](App& app, const std::string&, const CommandArgs& a) -> Result<Json> {
       QF_TRY(source, a.text("source"));
       QF_TRY(id, a.u64("id"));
       QF_CHECK(gallery::gallery_drag(app.platform, app.snippets, app.clips, source, id));
       return null_json();
     }},
    {"reminders_list", kAsync,
     [](App& app, const std::string&, const CommandArgs&) -> Result<Json> {
       return gallery::reminders_json(gallery::reminders_list(app.reminders));
     }},
    // The reminders share their lock and file with the reminder loop: never waited on by the window.
    {"reminders_put", kAsync,
     [](App& app, const std::string&, const CommandArgs& a) -> Result<Json> {
       QF_TRY(id, a.opt_u64("id"));
       QF_TRY(text, a.text("text"));
       QF_TRY(due, a.i64("due"));
       QF_TRY(made, gallery::reminders_put(app.reminders, id, text, due));
       return Json(made);
     }},
    {"reminders_done", kAsync,
     [](App& app, const std::string&, const CommandArgs& a) -> Result<Json> {
       QF_TRY(id, a.u64("id"));
       gallery::reminders_done(app.reminders, id);
       return null_json();
     }},
    {"reminders_snooze", kAsync,
     [](App& app, const std::string&, const CommandArgs& a) -> Result<Json> {
       QF_TRY(id, a.u64("id"));
       QF_TRY(minutes, a.i64("minutes"));
       QF_CHECK(gallery::reminders_snooze(app.reminders, id, minutes));
       return null_json();
     }},
    // On the pool: the nearby list and the waiting batches grow with what the network sends.
    {"share_get", kAsync,
     [](App& app, const std::string&, const CommandArgs&) -> Result<Json> { return share::share_get(app.share); }},
    {"share_enable", kSync,
     [](App& app, const std::string&, const CommandArgs& a) -> Result<Json> {
       QF_TRY(on, a.boolean("on"));
       QF_CHECK(share::set_sharing(app.share, on));
       return null_json();
     }},
    // On the pool: moving a large batch must not hold the windows.
    {"share_answer", kAsync,
     [](App& app, const std::string&, const CommandArgs& a) -> Result<Json> {
       QF_TRY(id, a.text("id"));
       QF_TRY(accept, a.boolean("accept"));
       QF_TRY(always, a.boolean("always"));
       QF_TRY(sentence, share::share_answer(app.share, id, accept, always));
       return Json(sentence);
     }},
    {"share_device", kSync,
     [](App& app, const std::string&, const CommandArgs& a) -> Result<Json> {
       QF_TRY(token, a.text("token"));
       QF_TRY(name, a.opt_text("name"));
       QF_TRY(auto_accept, a.opt_bool("autoAccept"));
       QF_TRY(remove, a.boolean("remove"));
       share::share_device(app.share, token, name, auto_accept, remove);
       return null_json();
     }},
    {"share_send", kSync,
     [](App& app, const std::string&, const CommandArgs& a) -> Result<Json> {
       QF_TRY(target, a.text("target"));
       QF_TRY(paths, a.paths("paths"));
       QF_TRY(text, a.opt_text("text"));
       QF_TRY(sentence, share::share_send(app.share, target, paths, text));
       return Json(sentence);
     }},
    {"share_outbox_remove", kSync,
     [](App& app, const std::string&, const CommandArgs& a) -> Result<Json> {
       QF_TRY(id, a.opt_text("id"));
       share::share_outbox_remove(app.share, id);
       return null_json();
     }},
    {"chats_get", kSync,
     [](App& app, const std::string&, const CommandArgs&) -> Result<Json> {
       auto area = app.chats_area();
       return Json(chats::chats_get(area));
     }},
    {"chats_save", kSync,
     [](App& app, const std::string&, const CommandArgs& a) -> Result<Json> {
       QF_TRY(value, a.value("config"));
       auto config = chats::config_from_value(value);
       if (!config) return fail(a.error("config", config.error()));
       auto area = app.chats_area();
       QF_CHECK(chats::chats_save(area, *config));
       return null_json();
     }},
    {"chats_show", kAsync,
     [](App& app, const std::string&, const CommandArgs& a) -> Result<Json> {
       QF_TRY(id, a.text("id"));
       auto area = app.chats_area();
       QF_CHECK(chats::chats_show(area, id));
       return null_json();
     }},
    {"chats_reload", kSync,
     [](App& app, const std::string&, const CommandArgs& a) -> Result<Json> {
       QF_TRY(id, a.text("id"));
       QF_TRY(home, a.boolean("home"));
       auto area = app.chats_area();
       QF_CHECK(chats::chats_reload(area, id, home));
       return null_json();
     }},
    {"chats_drag", kSync,
     [](App& app, const std::string&, const CommandArgs& a) -> Result<Json> {
       QF_TRY(path, a.text("path"));
       auto area = app.chats_area();
       QF_CHECK(chats::chats_drag(area, path));
       return null_json();
     }},
    {"chats_clear_pending", kSync,
     [](App& app, const std::string&, const CommandArgs&) -> Result<Json> {
       auto area = app.chats_area();
       chats::chats_clear_pending(area);
       return null_json();
     }},
};

const Command* find_command(std::string_view name) {
  static const auto index = [] {
    std::unordered_map<std::string_view, const Command*> map;
    for (const auto& c : kCommands) map.emplace(c.name, &c);
    return map;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

// Runs a body so that it answers exactly once, even when it throws.
void run_command(const Command& command, App& app, const std::string& window, const Args& args,
                 const Responder& respond) {
  bool answered = false;
  auto panicked = catch_panic([&] {
    auto result = command.body(app, window, CommandArgs(std::string(command.name), args));
    answered = true;
    respond(std::move(result));
  });
  if (panicked && !answered) {
    respond(fail(panicked->empty() ? std::string("Something went wrong; it was written to crash.log.")
                                   : fmt::format("Something went wrong: {}", *panicked)));
  }
  // A list answered or a store written leaves its buffers in the arena of the thread that made
  // them: handed back once the page is quiet.
  give_back_freed_memory_soon();
}

// The stores a command reaches. Start-up reads them after the windows show: a command asked
// for before they are in runs once they are, so that none answers from, or writes over, a
// store not read yet. A name ending in "_" stands for every command it begins; a command not
// listed waits for every store.
LoadGate::Set stores_needed(std::string_view cmd) {
  struct Need {
    std::string_view name;
    LoadGate::Set stores;
  };
  static constexpr Need kNeeds[] = {
      // The settings are read before the windows show; the gallery's window is shown at once.
      {"settings_get", 0}, {"autostart_set", 0}, {"open_crash_log", 0}, {"open_main_tab", 0},
      {"wheel_plan", 0}, {"convert_images", 0}, {"media_duration", 0}, {"tools_download", 0},
      {"gallery_open", 0}, {"gallery_hide", 0},
      // A choice waits for the stores it writes itself: a file choice for none.
      {"run_choice", 0},
      // The history's limit, and the new keys against the custom shortcuts.
      {"settings_set", loaded::clips | loaded::shortcuts},
      {"activity_", loaded::activity}, {"trim_video", loaded::activity},
      // The notes a shortcut may type are saved items.
      {"shortcuts_", loaded::snippets | loaded::shortcuts},
      {"clip_", loaded::clips},
      {"saved_", loaded::clips | loaded::snippets}, {"gallery_drag", loaded::clips | loaded::snippets},
      {"reminders_", loaded::reminders},
      {"share_", loaded::share},
      {"chats_", loaded::chats},
  };
  for (const auto& need : kNeeds) {
    if (need.name.ends_with('_') ? cmd.starts_with(need.name) : cmd == need.name) return need.stores;
  }
  return loaded::all;
}

}  // namespace

bool invoke_handler(App& app, const std::string& window, const std::string& cmd, const Args& args,
                    Responder respond) {
  const Command* command = find_command(cmd);
  if (!command) return false;
  // Asked for before its stores are in: sent on to its thread once they are, in order.
  const bool waits = app.loading.defer(stores_needed(command->name), [command, &app, window, args, respond] {
    auto run = [command, &app, window, args, respond] { run_command(*command, app, window, args, respond); };
    if (command->async) app.pool.post(run);
    else app.platform.loop.run_on_main(run);
  });
  if (waits) return true;
  if (!command->async) {
    run_command(*command, app, window, args, respond);
    return true;
  }
  app.pool.post([command, &app, window, args, respond = std::move(respond)] {
    run_command(*command, app, window, args, respond);
  });
  return true;
}

void invoke_or_not_found(App& app, const std::string& window, const std::string& cmd,
                         const Args& args, Responder respond) {
  auto shared = std::make_shared<Responder>(std::move(respond));
  if (!invoke_handler(app, window, cmd, args, [shared](Result<Json> r) { (*shared)(std::move(r)); }))
    (*shared)(fail("Command {} not found", cmd));
}

std::optional<framework::PageResponse> page_file(App& app, std::string_view path) {
  if (!path.starts_with(gallery::thumb_prefix)) return std::nullopt;
  auto png = gallery::clip_thumb_png(app.clips, path);
  // Not before the saved items are in: their lock is held while they load, and the reader would
  // wait for all of it.
  if (!png && app.loading.is_open(loaded::snippets)) png = gallery::saved_thumb_png(app.snippets, path);
  if (png) return framework::PageResponse{200, "image/png", std::move(*png)};
  return framework::PageResponse{404, "text/plain", "not found"};
}

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  for (const auto& c : kCommands) names.push_back(c.name);
  return names;
}

bool is_async_command(std::string_view cmd) {
  const Command* command = find_command(cmd);
  return command && command->async;
}

}  // namespace qf::app
