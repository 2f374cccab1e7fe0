// The 73 migration steps. Step N takes a file from version N to N + 1; the
// runner logs the message, runs the step and writes the new version inside
// one savepoint, so an interrupted step leaves nothing behind and is run
// again from its beginning at the next open.
#pragma once

#include <array>

#include "database/schema.h"

namespace velmora::database::schema {

struct Step {
    const char* message;  // logged at Info before the step runs
    Result<void> (*run)(Connection& conn);
};

const std::array<Step, kCurrentVersion>& steps();

}  // namespace velmora::database::schema
