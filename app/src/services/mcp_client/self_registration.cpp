/*
 * Decides whether a registered server is our own tool run against the open database. The command's
 * file name is tested first, then the database named in its arguments is compared with the open
 * one, by resolved path where both exist and by normalised text otherwise.
 */
#include "services/mcp_client/self_registration.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::services::mcp_client {

namespace fs = std::filesystem;

namespace {

std::string_view strip_quotes(std::string_view text) {
    while (text.starts_with('"')) text.remove_prefix(1);
    while (text.ends_with('"')) text.remove_suffix(1);
    return text;
}

std::optional<std::string> named_database(const std::vector<std::string>& args) {
    constexpr std::string_view kFlag = "--db-path";
    std::optional<std::string> value;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg.starts_with(kFlag) && arg.size() > kFlag.size() && arg[kFlag.size()] == '=') {
            value = std::string(arg.substr(kFlag.size() + 1));
        } else if (arg == kFlag) {
            // Taking the value advances i, so a value that looks like the flag is not read as one.
            // A flag with nothing after it clears any earlier value.
            if (i + 1 < args.size())
                value = args[++i];
            else
                value.reset();
        }
    }
    return value;
}

std::optional<fs::path> resolved(const fs::path& path) {
    // The error_code form reports a missing file as no value instead of throwing.
    std::error_code ec;
    auto real = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return real;
}

}  // namespace

std::string to_forward_slashes(const fs::path& path) {
    std::string text = vl_core::utf8_lossy(path.native());
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

bool is_self_registration(std::string_view command, const std::vector<std::string>& args,
                          std::string_view db_path) {
    // Both the directory and the last extension go: "/opt/VL-MCP.exe" becomes "VL-MCP", then
    // "vl-mcp" below.
    std::string stem = fs::path(std::string(strip_quotes(command))).stem().string();
    std::transform(stem.begin(), stem.end(), stem.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    if (!stem.starts_with("vl-mcp")) return false;

    auto value = named_database(args);
    if (!value) return false;
    const fs::path named(std::string(strip_quotes(*value)));
    const fs::path open(std::string{db_path});
    auto a = resolved(named);
    auto b = resolved(open);
    // Resolved paths see through symbolic links and "..", which a text comparison would not.
    if (a && b) return *a == *b;
    return to_forward_slashes(named) == to_forward_slashes(open);
}

}  // namespace velmora::services::mcp_client
