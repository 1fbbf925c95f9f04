// A reply's parcel read as the web engine reads a stream it serves: pieces of 8 KB, each asked
// for once the one before has come, on the window's thread. Between turns of handing pieces
// over, that thread draws.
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
  int turns = 0;  // of the loop while the parcel was read
  int pieces_at_first_draw = -1;
  int turns_at_first_draw = -1;
  bool done = false;
};

// Counts the turns of the loop: every source is prepared once a turn.
struct TurnCounter {
  GSource source;
  Reading* reading;
};

GSource* count_turns(Reading* r) {
  static GSourceFuncs funcs = {
      [](GSource* s, gint* timeout) -> gboolean {
        *timeout = -1;
        ++reinterpret_cast<TurnCounter*>(s)->reading->turns;
        return FALSE;
      },
      nullptr, [](GSource*, GSourceFunc, gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr, nullptr};
  GSource* source = g_source_new(&funcs, sizeof(TurnCounter));
  reinterpret_cast<TurnCounter*>(source)->reading = r;
  g_source_attach(source, nullptr);
  return source;
}

// A body of at least `bytes` bytes.
std::string long_body(std::size_t bytes) {
  std::string body;
  for (int i = 0; body.size() < bytes; ++i) body += "{\"id\":" + std::to_string(i) + "},";
  return body;
}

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

// A long parcel comes whole and in far fewer turns than pieces, and a window that wants to draw
// once the reading has begun draws within the first turns, long before the parcel is read.
TEST(ParcelStream, ALongParcelComesWholeInFewTurnsWhileAWindowDrawsBetweenThem) {
  const std::string body = long_body(8u << 20);
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  Reading r;
  r.stream = parcel_stream_new(bytes);
  g_bytes_unref(bytes);
  r.loop = g_main_loop_new(nullptr, FALSE);
  GSource* turns = count_turns(&r);
  read_next(&r);
  g_idle_add_full(
      redraw_priority,
      [](gpointer data) -> gboolean {
        auto* r = static_cast<Reading*>(data);
        r->pieces_at_first_draw = r->pieces;
        r->turns_at_first_draw = r->turns;
        return G_SOURCE_REMOVE;
      },
      &r, nullptr);
  g_main_loop_run(r.loop);
  g_source_destroy(turns);
  g_source_unref(turns);
  EXPECT_TRUE(r.done);
  EXPECT_EQ(r.read, body);
  EXPECT_GT(r.pieces, 1000);
  EXPECT_LT(r.turns * 2, r.pieces) << "one piece a turn";
  EXPECT_GE(r.pieces_at_first_draw, 0) << "no drawing until the whole parcel was read";
  EXPECT_LT(r.pieces_at_first_draw, r.pieces);
  EXPECT_LE(r.turns_at_first_draw, 2) << "the window waited for the parcel";
  g_object_unref(r.stream);
  g_main_loop_unref(r.loop);
}

// Two parcels read at once both come whole, and a cancelled read ends its parcel with an error.
TEST(ParcelStream, ParcelsReadTogetherComeWholeAndACancelledReadFails) {
  const std::string one = long_body(300000), two = long_body(500000);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  Reading a, b;
  for (auto [r, body] : {std::pair{&a, &one}, std::pair{&b, &two}}) {
    GBytes* bytes = g_bytes_new(body->data(), body->size());
    r->stream = parcel_stream_new(bytes);
    g_bytes_unref(bytes);
    r->loop = loop;
  }
  read_next(&a);
  read_next(&b);
  while (!a.done || !b.done) g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(a.read, one);
  EXPECT_EQ(b.read, two);

  GCancellable* cancel = g_cancellable_new();
  char piece[8192];
  struct Outcome {
    gssize n = 0;
    GError* error = nullptr;
    bool heard = false;
  } outcome;
  g_input_stream_read_async(
      b.stream, piece, sizeof piece, engine_priority, cancel,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Outcome*>(data);
        o->n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &o->error);
        o->heard = true;
      },
      &outcome);
  g_cancellable_cancel(cancel);
  while (!outcome.heard) g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(outcome.n, -1);
  ASSERT_NE(outcome.error, nullptr);
  EXPECT_TRUE(g_error_matches(outcome.error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
  g_error_free(outcome.error);
  g_object_unref(cancel);
  g_object_unref(a.stream);
  g_object_unref(b.stream);
  g_main_loop_unref(loop);
}

}  // namespace
}  // namespace qf::framework
