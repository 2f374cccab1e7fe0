// The opener plugin: open a URL or a file with the desktop's handler, and
// show a file in the file manager. Which URLs and paths a page may open is
// the permission set's scope, which the shell passes with each call.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "shell/plugin.h"

namespace velmora::shell {

// True when some allowed value {"url": pattern} matches `url`.
bool url_in_scope(std::string_view url, const std::vector<nlohmann::json>& scope_allow);
// True when some allowed value {"path": pattern} matches `path`.
bool path_in_scope(std::string_view path, const std::vector<nlohmann::json>& scope_allow);

// The refusal answered for a URL or path outside the scope.
std::string url_refusal(std::string_view url);
std::string path_refusal(std::string_view path);

// Hands a local file to the desktop's handler for its kind through
// xdg-open, found on PATH, in a session of its own so that the handler
// outlives us. Waits up to `verdict_wait` for xdg-open's exit status: a
// non-zero status is the failure; one still running by then has handed on.
std::expected<void, std::string> hand_to_desktop(
    const std::filesystem::path& file,
    std::chrono::milliseconds verdict_wait = std::chrono::seconds(30));

class OpenerPlugin : public Plugin {
  public:
    std::string_view name() const override { return "opener"; }
    std::vector<std::pair<std::string, PluginHandler>> commands() override;
};

}  // namespace velmora::shell
