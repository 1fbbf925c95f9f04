#pragma once
// Which framework commands ("plugin:NAME|COMMAND") the program's pages may call: one grant for
// the windows main, wheel and gallery, pages served by the program itself only.
#include <string_view>

namespace qf::framework {

// Whether a page in `window`, served locally or not, may call the framework command `key`.
bool framework_command_granted(std::string_view key, std::string_view window, bool local_origin);

// Whether the opener may hand `url` to the default program: mailto:, tel:, http:// and https://.
bool opener_url_allowed(std::string_view url);

// The windows the grant covers.
bool is_app_window(std::string_view window);

}  // namespace qf::framework
