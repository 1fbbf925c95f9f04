#pragma once
// A reply's bytes as a stream for the web engine, which reads a stream it serves in pieces of a
// few kilobytes on the window's thread. A memory stream hands each piece over at once, at a
// priority above drawing, so a long history's list (a hundred megabytes, ten thousand pieces)
// kept every window from drawing until all of it was read; this one hands each piece over once
// the loop has nothing more urgent, drawing included.
#include <gio/gio.h>

namespace qf::framework {

// The priority each piece is handed over at: below drawing (GDK_PRIORITY_REDRAW).
inline constexpr int parcel_piece_priority = G_PRIORITY_DEFAULT_IDLE;

// A new stream over `bytes` (a reference is taken).
GInputStream* parcel_stream_new(GBytes* bytes);

}  // namespace qf::framework
