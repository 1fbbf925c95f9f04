#pragma once
// Start-up: resolves the data folder, installs the crash log, reads the settings and the custom
// shortcuts and starts the clipboard monitor before GTK starts and the windows are made; then
// registers every key in one pass and reads every other store on a thread of its own while it
// builds the tray. A command, a copy or a
// choice that needs a store before it is in waits for it (App::loading). Writes no store.
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "app/app.h"
#include "common/result.h"

namespace qf::app {

// The first part, before GTK starts and the windows are made: the application handle on a
// platform, the data folder, the crash log, the settings and the custom shortcuts, the clipboard
// watched from then on, and the history read on a thread of its own.
Result<std::unique_ptr<App>> begin_app(platform::Platform& platform, TaskPool& pool);
// The rest, on the main thread once the windows exist: the start-hidden rule (`args` are the
// launch arguments), every key in one pass, the thread that reads the stores. The tray (build_tray) comes
// after, in a turn of the loop of its own.
Status finish_app(App& app, const std::vector<std::string>& args);
// All three, in order.
Result<std::unique_ptr<App>> setup_app(platform::Platform& platform, TaskPool& pool,
                                       const std::vector<std::string>& args);

// Start-up's thread that reads the stores: every store after the settings and the custom
// shortcuts, in order (the
// history once begin_app's thread has read it, or itself when there is none), each opened
// to what waits for it as soon as it is in; what runs on a store (the reminder loop, the phone
// server, the chat windows) starts once it is.
void load_stores(App& app, std::stop_token stop = {});

// Blocks until start-up has read every store (tests, and what must never see one empty).
void wait_for_stores(App& app);

}  // namespace qf::app
