#include "framework/gtk_parcel_stream.h"

#include <algorithm>
#include <cstring>

namespace {

struct QfParcelStream {
  GInputStream parent;
  GBytes* bytes;
  gsize offset;
};

struct QfParcelStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(QfParcelStream, qf_parcel_stream, G_TYPE_INPUT_STREAM)

gssize read_piece(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError**) {
  auto* self = reinterpret_cast<QfParcelStream*>(stream);
  gsize size = 0;
  const auto* data = static_cast<const guint8*>(g_bytes_get_data(self->bytes, &size));
  const gsize n = std::min(count, size - self->offset);
  if (n > 0) std::memcpy(buffer, data + self->offset, n);
  self->offset += n;
  return static_cast<gssize>(n);
}

// The piece is read at once. A task answered in the turn of the loop that made it calls back
// in a later turn, at its own priority: the piece's, whatever priority the reader asked for.
void read_piece_async(GInputStream* stream, void* buffer, gsize count, int, GCancellable* cancellable,
                      GAsyncReadyCallback callback, gpointer user_data) {
  GTask* task = g_task_new(stream, cancellable, callback, user_data);
  g_task_set_priority(task, qf::framework::parcel_piece_priority);
  g_task_return_int(task, read_piece(stream, buffer, count, nullptr, nullptr));
  g_object_unref(task);
}

gssize read_piece_finish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_int(G_TASK(result), error);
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
