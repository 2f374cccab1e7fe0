/*
 * Pairs mkdtemp with a destructor that removes the whole tree, ignoring errors.
 */
#include "util/scratch_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace velmora::util {

namespace fs = std::filesystem;

Result<ScratchDir> ScratchDir::create(std::string_view prefix) {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
    // mkdtemp writes the chosen name over the X characters in pattern.
    if (::mkdtemp(pattern.data()) == nullptr) return fail(AppError::io_errno(errno));
    return ScratchDir(pattern);
}

ScratchDir::~ScratchDir() {
    // A moved-from object owns no folder.
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
}

}  // namespace velmora::util
