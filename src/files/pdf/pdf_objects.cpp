/*
 * Walks a PDF's object graph with an explicit stack rather than recursion, cutting references to
 * unwanted objects out of the live document on the way. Each container popped from the stack goes
 * through one scan, which edits it and pushes what it still holds, so the walk ends when nothing
 * new turns up. Given a ChangeLog, the scan records each edit, and restore() later plays them back
 * on the same handles. Stream compression is a separate step that works in place on a list of
 * objects.
 */
#include "files/pdf/pdf_objects.h"

#include <zlib.h>

#include <qpdf/Buffer.hh>

namespace qf::pdf_detail {

namespace {

// Takes references to removed objects out of one array or dictionary and queues what it still
// holds: indirect objects not seen before, and direct containers to look inside.
void scan_container(QPDFObjectHandle container, const ObjGenSet& removed, ChangeLog* log, ObjGenSet& seen,
                    std::vector<QPDFObjectHandle>& stack, std::vector<QPDFObjectHandle>& reached) {
  auto visit = [&](QPDFObjectHandle& child) {
    if (child.isIndirect()) {
      // Marking an object on first sight ends cycles such as page to parent to page, and lists a
      // shared object once.
      if (seen.insert(child.getObjGen()).second) {
        reached.push_back(child);
        stack.push_back(child);
      }
    } else if (child.isArray() || child.isDictionary()) {
      // A direct container has no object number to remember, so it is walked but not listed in
      // `reached`.
      stack.push_back(child);
    }
  };
  if (container.isArray()) {
    std::vector<QPDFObjectHandle> items = container.getArrayAsVector();
    bool dropped = false;
    std::vector<QPDFObjectHandle> kept;
    kept.reserve(items.size());
    for (auto& item : items) {
      if (item.isIndirect() && removed.count(item.getObjGen())) {
        dropped = true;
        continue;
      }
      kept.push_back(item);
    }
    if (dropped) {
      container.setArrayFromVector(kept);
      if (log) log->array_replaced(container, std::move(items));
    }
    // `items` may have been moved into the log by now, so the walk goes on from `kept`.
    for (auto& item : kept) visit(item);
  } else if (container.isDictionary()) {
    // Removals wait until the loop over the entries is done, so the dictionary isn't changed while
    // it is being iterated.
    std::vector<std::pair<std::string, QPDFObjectHandle>> doomed;
    for (auto item : container.ditems()) {
      auto& value = item.second;
      if (value.isIndirect() && removed.count(value.getObjGen())) {
        doomed.emplace_back(item.first, value);
        continue;
      }
      visit(value);
    }
    for (auto& [key, value] : doomed) {
      container.removeKey(key);
      if (log) log->key_removed(container, key, value);
    }
  }
}

}  // namespace

void ChangeLog::array_replaced(QPDFObjectHandle array, std::vector<QPDFObjectHandle> old_items) {
  changes_.push_back({array, {}, std::move(old_items), {}});
}

void ChangeLog::key_removed(QPDFObjectHandle dict, const std::string& key, QPDFObjectHandle old_value) {
  changes_.push_back({dict, key, {}, old_value});
}

void ChangeLog::set_key(QPDFObjectHandle dict, const std::string& key, QPDFObjectHandle value) {
  // The old value has to be read before replaceKey overwrites it.
  changes_.push_back({dict, key, {}, dict.hasKey(key) ? dict.getKey(key) : QPDFObjectHandle()});
  dict.replaceKey(key, value);
}

void ChangeLog::restore() {
  // Order matters when a key changed twice: after 1 became 2 and then 3, undoing puts back 2, then
  // 1.
  for (auto change = changes_.rbegin(); change != changes_.rend(); ++change) {
    if (change->key.empty()) {
      change->container.setArrayFromVector(change->old_items);
    } else if (change->old_value.isInitialized()) {
      change->container.replaceKey(change->key, change->old_value);
    } else {
      change->container.removeKey(change->key);
    }
  }
  changes_.clear();
}

std::vector<QPDFObjectHandle> prune_and_collect(QPDF& pdf, const ObjGenSet& removed, ChangeLog* log) {
  return prune_and_collect_from(pdf.getTrailer(), removed, log);
}

std::vector<QPDFObjectHandle> prune_and_collect_from(QPDFObjectHandle start, const ObjGenSet& removed,
                                                     ChangeLog* log) {
  ObjGenSet seen(removed.begin(), removed.end());
  std::vector<QPDFObjectHandle> reached;
  // A `start` that is itself in `removed` isn't listed, yet its contents are still walked.
  if (start.isIndirect() && seen.insert(start.getObjGen()).second) reached.push_back(start);
  std::vector<QPDFObjectHandle> stack{start};
  while (!stack.empty()) {
    QPDFObjectHandle object = stack.back();
    stack.pop_back();
    if (object.isStream()) object = object.getDict();
    scan_container(object, removed, log, seen, stack, reached);
  }
  return reached;
}

void compress_streams(const std::vector<QPDFObjectHandle>& objects) {
  for (QPDFObjectHandle object : objects) {
    if (!object.isStream()) continue;
    QPDFObjectHandle dict = object.getDict();
    if (dict.hasKey("/Filter")) continue;
    std::shared_ptr<Buffer> raw;
    try {
      raw = object.getRawStreamData();
    } catch (const std::exception&) {
      continue;  // unreadable data stays as it is
    }
    uLong size = raw->getSize();
    // In: the buffer's capacity, enough for the worst case; after compress2: the length really
    // used.
    uLongf packed_size = compressBound(size);
    std::string packed(packed_size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, raw->getBuffer(), size, 9) != Z_OK)
      continue;
    // Deflating pays only when it saves more than "/Filter /FlateDecode" costs.
    if (packed_size + 19 >= size) continue;
    // A 100-byte stream gets here when packed to 80 bytes, but not at 81.
    packed.resize(packed_size);
    object.replaceStreamData(packed, QPDFObjectHandle::newName("/FlateDecode"), QPDFObjectHandle());
  }
}

}  // namespace qf::pdf_detail
