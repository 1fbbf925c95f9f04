#pragma once
// A reply's bytes as a stream for the web engine, which reads a stream it serves in pieces of a
// few kilobytes on the window's thread, asking for each once the one before has come. A memory
// stream hands each piece over at once, at a priority above drawing, so a long history's list (a
// hundred megabytes, ten thousand pieces) kept every window from drawing until all of it was
// read. This one hands pieces over once the loop has nothing more urgent, drawing included, and
// then as many as fit in a few milliseconds: one piece a turn made that list take ten thousand
// turns of the loop.
#include <gio/gio.h>

namespace qf::framework {

// The priority pieces are handed over at: below drawing (GDK_PRIORITY_REDRAW).
inline constexpr int parcel_piece_priority = G_PRIORITY_DEFAULT_IDLE;
// How long one turn of the loop hands pieces over, all streams together.
inline constexpr gint64 parcel_turn_budget_us = 4000;

// A new stream over `bytes` (a reference is taken).
GInputStream* parcel_stream_new(GBytes* bytes);

}  // namespace qf::framework
