// The program's configuration files as compiled into it (app/config/*.json,
// embedded by the build), and the configuration record parsed from them.
#pragma once

#include <string_view>

namespace velmora::shell {

struct AppContext;

namespace config_data {
// Defined by the generated source of the build; checked to be valid JSON then.
std::string_view app_json();
std::string_view permissions_json();
}  // namespace config_data

// The context's constants from app.json, parsed on first use; the tables are
// not set. A file that does not parse ends the program (it is part of the build).
const AppContext& configured_context();

}  // namespace velmora::shell
