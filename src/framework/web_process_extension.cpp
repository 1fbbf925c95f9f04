// Loaded by WebKit into the web process of the program's own pages (never the chats'), where it
// collects the pages' whole script heap every half minute.
//
// The engine's timer for whole collections sizes its wait by how much the last one freed. When a
// whole collection ends with the heap a little larger than it began, as it can when little was
// made since the one before, the engine counts that as nothing freed and never arms the timer
// again; from then on only young objects are collected, and everything older stays all day. Only
// another whole collection sets it going again, and the public call for one only asks that same
// timer. So this module asks the engine for a whole collection itself. A collection of these
// pages' few MB takes a few milliseconds, and the engine makes one every few seconds while the
// timer works.
#include <dlfcn.h>
#include <webkit2/webkit-web-extension.h>

#include <set>

namespace {

constexpr guint kCollectEverySeconds = 30;

// Exported by the engine's library for its own tests, not in its public headers: looked up by
// name, so a build of the engine without it leaves collection to the engine alone.
using CollectWholeHeap = void (*)(JSContextRef);

struct Collector {
  WebKitWebExtension* extension = nullptr;
  CollectWholeHeap collect = nullptr;
  std::set<guint64> page_ids;  // any live one will do: the pages share one script engine
};

gboolean collect_now(gpointer data) {
  auto* collector = static_cast<Collector*>(data);
  WebKitWebPage* page = nullptr;
  while (!page && !collector->page_ids.empty()) {
    page = webkit_web_extension_get_page(collector->extension, *collector->page_ids.begin());
    if (!page) collector->page_ids.erase(collector->page_ids.begin());
  }
  if (!page) return G_SOURCE_CONTINUE;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSGlobalContextRef context =
      webkit_frame_get_javascript_global_context(webkit_web_page_get_main_frame(page));
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (context) collector->collect(context);
  return G_SOURCE_CONTINUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer data) {
  static_cast<Collector*>(data)->page_ids.insert(webkit_web_page_get_id(page));
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  auto collect = reinterpret_cast<CollectWholeHeap>(
      dlsym(RTLD_DEFAULT, "JSSynchronousGarbageCollectForDebugging"));
  if (!collect) {
    g_warning("The pages' script engine has no whole-heap collection to call; it collects on its own.");
    return;
  }
  // Lives as long as the web process.
  auto* collector = new Collector{extension, collect};
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), collector);
  g_timeout_add_seconds(kCollectEverySeconds, collect_now, collector);
}
