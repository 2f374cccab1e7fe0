// The argument the exports share: the fonts the user picked.
#pragma once

#include <optional>

#include "commands/dispatcher.h"
#include "services/markdown.h"

namespace velmora::commands {

// The optional argument `fonts`: an object whose keys "body" and "heading"
// hold a text or null (absent counts as null; other keys are ignored).
// Absent or null: no fonts chosen. Any other shape is the argument error.
ArgResult<std::optional<services::markdown::ExportFonts>> opt_export_fonts(const Invocation& inv);

}  // namespace velmora::commands
