// The strict JSON reader and the store readers built on it.
#include <cstdlib>

#include "app/activity.h"
#include "app/settings.h"
#include "common/strict_json.h"
#include "fuzz_target.h"
#include "gallery/snippets.h"
#include "wheel/shortcuts.h"

std::vector<std::string> fuzz_seeds() {
  return {
      R"({"wheelKey":"alt+q","galleryKey":"alt+v","recordHistory":true,"historyLimit":300,)"
      R"("excludedApps":["keepass.exe"," x "],"showWindowOnStart":false,"saveCopies":true})",
      R"([{"title":"Convert → Image → PNG","message":"Done","files":["/a/b.png"],"time":1700000000}])",
      R"([{"id":"a1","keys":"ctrl+alt+1","kind":"choice","target":"fmt:png","label":"PNG"}])",
      R"({"a":[1,-2,3.5e10,true,null,"\u00e9\ud83d\ude00"],"a":{}})",
      "[18446744073709551615, -9223372036854775808, 1e400, 0.0000001]",
      "{} trailing",
      R"([{"id":1,"name":"a","text":"t","kind":"image","image":"1.png","path":null,"thumb":"data:x","size":[2,3]},)"
      R"([2,"b","t","file",null,"/p",null,[4,5]],{"id":3,"name":"c","other":{"x":[1]}}])",
  };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto json = qf::parse_strict(text)) (void)qf::app::settings_from_json(*json);
  (void)qf::app::parse_activity(text);
  (void)qf::wheel::parse_shortcuts(text);
  // The saved list is read without a document: it takes nothing a strict reading refuses.
  if (qf::gallery::parse_snippets(text) && !qf::parse_strict(text)) std::abort();
  return 0;
}
