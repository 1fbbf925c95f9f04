#pragma once

namespace qf::framework {

// Lets keys reach GTK's file dialog's location entry from the moment it takes the focus.
// Installed once for the process; harmless for every other window.
void guard_file_dialog_keys();

}  // namespace qf::framework
