/*
 * Asks the kernel for the path of the running program and probes its folder for two names in turn,
 * the plain one first. A lookup that fails counts as not found, so callers get an empty optional
 * and no exception from the file system calls.
 */
#include "commands/sidecar.h"

#include <fmt/format.h>

#include <string>
#include <system_error>

namespace velmora::commands::system {

namespace fs = std::filesystem;

std::optional<fs::path> find_sidecar_binary_beside(const fs::path& executable) {
    if (!executable.has_parent_path()) return std::nullopt;
    fs::path folder = executable.parent_path();
    // Linux programs have no executable suffix.
    for (const std::string& name :
         {std::string(kSidecarName), fmt::format("{}-{}", kSidecarName, kTargetTriple)}) {
        fs::path candidate = folder / name;
        // With an error_code a probe that fails yields false instead of throwing, so the loop goes
        // on to the next name.
        std::error_code ec;
        if (fs::exists(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

std::optional<fs::path> find_sidecar_binary() {
    std::error_code ec;
    fs::path executable = fs::read_symlink("/proc/self/exe", ec);
    if (ec || executable.empty()) return std::nullopt;
    return find_sidecar_binary_beside(executable);
}

}  // namespace velmora::commands::system
