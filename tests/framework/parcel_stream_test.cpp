// A reply's parcel read as the web engine reads a stream it serves: pieces of 8 KB, each asked
// for once the one before has come, on the window's thread. Between pieces, that thread draws.
#include <gtest/gtest.h>

#include <string>

#include "framework/gtk_parcel_stream.h"

namespace qf::framework {
namespace {

// What drawing runs at on the window's thread (GDK_PRIORITY_REDRAW).
constexpr int redraw_priority = G_PRIORITY_HIGH_IDLE + 20;
// What the engine asks its reads to come at.
constexpr int engine_priority = G_PRIORITY_HIGH_IDLE;

struct Reading {
  GInputStream* stream = nullptr;
  GMainLoop* loop = nullptr;
  char piece[8192];
  std::string read;
  int pieces = 0;
  int pieces_at_first_draw = -1;
  bool done = false;
};

void read_next(Reading* r) {
  g_input_stream_read_async(
      r->stream, r->piece, sizeof r->piece, engine_priority, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* r = static_cast<Reading*>(data);
        const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
        if (n <= 0) {
          r->done = true;
          g_main_loop_quit(r->loop);
          return;
        }
        r->read.append(r->piece, static_cast<std::size_t>(n));
        ++r->pieces;
        read_next(r);
      },
      r);
}

TEST(ParcelStream, AWindowDrawsBetweenThePiecesOfALongParcelWhichArrivesWhole) {
  std::string body;
  for (int i = 0; body.size() < (2u << 20); ++i) body += "{\"id\":" + std::to_string(i) + "},";
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  Reading r;
  r.stream = parcel_stream_new(bytes);
  g_bytes_unref(bytes);
  r.loop = g_main_loop_new(nullptr, FALSE);
  read_next(&r);
  // A window that wants to draw once the reading has begun.
  g_idle_add_full(
      redraw_priority,
      [](gpointer data) -> gboolean {
        static_cast<Reading*>(data)->pieces_at_first_draw = static_cast<Reading*>(data)->pieces;
        return G_SOURCE_REMOVE;
      },
      &r, nullptr);
  g_main_loop_run(r.loop);
  EXPECT_TRUE(r.done);
  EXPECT_EQ(r.read, body);
  EXPECT_GT(r.pieces, 200);
  EXPECT_GE(r.pieces_at_first_draw, 0) << "no drawing until the whole parcel was read";
  EXPECT_LE(r.pieces_at_first_draw, 1);
  g_object_unref(r.stream);
  g_main_loop_unref(r.loop);
}

}  // namespace
}  // namespace qf::framework
