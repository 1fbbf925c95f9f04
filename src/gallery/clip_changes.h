#pragma once
// The gallery's "Change it" menu: one clip of the history turned into something else, put on
// the clipboard, recorded as the program's own copy and, when asked, pasted at once.
#include <cstdint>
#include <string>

#include "common/result.h"
#include "gallery/clipboard.h"
#include "platform/desktop.h"

namespace qf::gallery {

// Carries out `action` on the clip `id`: "Done", or for "save" "Saved to {path}"; otherwise
// the failure sentence, and then nothing reaches the clipboard or the history. Blocks while it
// converts, writes or reads text, so it runs on a pool thread.
Result<std::string> clip_transform_worker(platform::Platform& platform, ClipStore& clips, std::uint64_t id,
                                          const std::string& action, bool paste);

}  // namespace qf::gallery
