#include "framework/gtk_parcel_stream.h"

#include <algorithm>
#include <cstring>
#include <deque>

namespace {

// One piece asked for and not yet handed over. The engine asks for the next piece from the
// callback of the one before, and a stream has one read on its way at a time.
struct Asked {
  GInputStream* stream;
  void* buffer;
  gsize count;
  GCancellable* cancellable;
  GAsyncReadyCallback callback;
  gpointer user_data;
};

struct QfParcelStream {
  GInputStream parent;
  GBytes* bytes;
  gsize offset;
};

struct QfParcelStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(QfParcelStream, qf_parcel_stream, G_TYPE_INPUT_STREAM)

// The outcome of one piece, handed to the reader's callback: the byte count or the error.
struct QfParcelPiece {
  GObject parent;
  GObject* source;
  gpointer user_data;
  gssize count;
  GError* error;
};

struct QfParcelPieceClass {
  GObjectClass parent_class;
};

void qf_parcel_piece_result_init(GAsyncResultIface* iface);

G_DEFINE_TYPE_WITH_CODE(QfParcelPiece, qf_parcel_piece, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_ASYNC_RESULT, qf_parcel_piece_result_init))

void qf_parcel_piece_finalize(GObject* object) {
  auto* self = reinterpret_cast<QfParcelPiece*>(object);
  g_clear_object(&self->source);
  g_clear_error(&self->error);
  G_OBJECT_CLASS(qf_parcel_piece_parent_class)->finalize(object);
}

void qf_parcel_piece_class_init(QfParcelPieceClass* klass) { G_OBJECT_CLASS(klass)->finalize = qf_parcel_piece_finalize; }
void qf_parcel_piece_init(QfParcelPiece*) {}

void qf_parcel_piece_result_init(GAsyncResultIface* iface) {
  iface->get_user_data = [](GAsyncResult* r) { return reinterpret_cast<QfParcelPiece*>(r)->user_data; };
  iface->get_source_object = [](GAsyncResult* r) -> GObject* {
    GObject* source = reinterpret_cast<QfParcelPiece*>(r)->source;
    return source ? G_OBJECT(g_object_ref(source)) : nullptr;
  };
  iface->is_tagged = [](GAsyncResult*, gpointer) -> gboolean { return FALSE; };
}

gssize read_piece(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError**) {
  auto* self = reinterpret_cast<QfParcelStream*>(stream);
  gsize size = 0;
  const auto* data = static_cast<const guint8*>(g_bytes_get_data(self->bytes, &size));
  const gsize n = std::min(count, size - self->offset);
  if (n > 0) std::memcpy(buffer, data + self->offset, n);
  self->offset += n;
  return static_cast<gssize>(n);
}

// The pieces asked for by every stream, handed over by one source in turns of the loop.
std::deque<Asked>& asked() {
  static std::deque<Asked> pieces;
  return pieces;
}
guint handing_source = 0;

// Hands pieces over, in the order asked, until none is asked for or the turn's time is spent. A
// callback that asks for the next piece adds it behind the others, so streams take turns; it is
// never called from inside the reader's own request.
gboolean hand_pieces(gpointer) {
  const gint64 until = g_get_monotonic_time() + qf::framework::parcel_turn_budget_us;
  auto& pieces = asked();
  while (!pieces.empty()) {
    Asked a = pieces.front();
    pieces.pop_front();
    auto* piece = static_cast<QfParcelPiece*>(g_object_new(qf_parcel_piece_get_type(), nullptr));
    piece->source = G_OBJECT(g_object_ref(a.stream));
    piece->user_data = a.user_data;
    if (!g_cancellable_set_error_if_cancelled(a.cancellable, &piece->error))
      piece->count = read_piece(a.stream, a.buffer, a.count, nullptr, nullptr);
    else
      piece->count = -1;
    if (a.cancellable) g_object_unref(a.cancellable);
    a.callback(G_OBJECT(a.stream), G_ASYNC_RESULT(piece), a.user_data);
    g_object_unref(piece);
    if (g_get_monotonic_time() >= until) break;
  }
  if (!pieces.empty()) return G_SOURCE_CONTINUE;
  handing_source = 0;
  return G_SOURCE_REMOVE;
}

void read_piece_async(GInputStream* stream, void* buffer, gsize count, int, GCancellable* cancellable,
                      GAsyncReadyCallback callback, gpointer user_data) {
  asked().push_back({stream, buffer, count, cancellable ? G_CANCELLABLE(g_object_ref(cancellable)) : nullptr,
                     callback, user_data});
  if (!handing_source)
    handing_source = g_idle_add_full(qf::framework::parcel_piece_priority, hand_pieces, nullptr, nullptr);
}

gssize read_piece_finish(GInputStream*, GAsyncResult* result, GError** error) {
  auto* piece = reinterpret_cast<QfParcelPiece*>(result);
  if (piece->error) {
    g_propagate_error(error, g_error_copy(piece->error));
    return -1;
  }
  return piece->count;
}

void qf_parcel_stream_finalize(GObject* object) {
  g_bytes_unref(reinterpret_cast<QfParcelStream*>(object)->bytes);
  G_OBJECT_CLASS(qf_parcel_stream_parent_class)->finalize(object);
}

void qf_parcel_stream_class_init(QfParcelStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = qf_parcel_stream_finalize;
  GInputStreamClass* stream = G_INPUT_STREAM_CLASS(klass);
  stream->read_fn = read_piece;
  stream->read_async = read_piece_async;
  stream->read_finish = read_piece_finish;
}

void qf_parcel_stream_init(QfParcelStream*) {}

}  // namespace

namespace qf::framework {

GInputStream* parcel_stream_new(GBytes* bytes) {
  auto* self = static_cast<QfParcelStream*>(g_object_new(qf_parcel_stream_get_type(), nullptr));
  self->bytes = g_bytes_ref(bytes);
  self->offset = 0;
  return G_INPUT_STREAM(self);
}

}  // namespace qf::framework
