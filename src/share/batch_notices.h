#pragma once
// Telling the user of batches that wait for an answer: a desktop notice and the main window on
// its Share page. A paired phone's every batch is told at once. Anyone else raises the window
// once per address in a gap, however many batches it sends: the batches that start waiting
// meanwhile are gathered and told in one notice when the gap has passed.
#include <optional>
#include <string>

#include "share/share_state.h"

namespace qf::share {

struct BatchNotice {
  std::optional<std::string> text;  // to tell now
  bool start_teller = false;        // batches were gathered and nobody tells them yet
};

// For `t`, which has just started waiting. The caller holds the lock.
BatchNotice notice_for_waiting(ShareState& s, const Transfer& t);

// Tells `notice` without the lock, and starts the thread that tells gathered batches once
// their gap has passed when it is asked for.
void tell(Share& share, const BatchNotice& notice);

}  // namespace qf::share
