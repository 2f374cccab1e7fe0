// The set-up step the shell runs on its main thread once the main window
// exists: it settles the data directory, opens the database, registers
// AppState, opens the data directory to the asset protocol and shows the
// main window.
#pragma once

#include <string_view>

#include "error.h"

namespace velmora::shell {
class App;
}

namespace velmora::lib {

// `lock_name_prefix` is put in front of the instance lock's file name (empty
// in release builds). An error ends the start (the shell reports it).
Result<void> setup(shell::App& app, std::string_view lock_name_prefix);

}  // namespace velmora::lib
