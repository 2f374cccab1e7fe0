// An App for the plugin tests: platform folders in a temporary folder, a
// state registry, the configured identity, no windows. Plugin calls are made
// through call(), which collects the single answer.
#pragma once

#include <glib.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/context.h"
#include "shell/plugin.h"
#include "state/registry.h"
#include "test_app_handle.h"
#include "test_support.h"

namespace test_support {

class FakeApp : public velmora::shell::App {
  public:
    FakeApp() {
        context_.product_name = "Velmora";
        context_.main_binary_name = "Velmora";
        context_.version = "3.5.3";
        context_.identifier = "com.orvane.vl.test";
    }

    void exit(int code) override { exit_code = code; }
    void restart() override { restarted = true; }
    void block_on(std::function<void()> work) override { work(); }
    velmora::shell::Window* window(std::string_view) override { return nullptr; }
    std::vector<velmora::shell::Window*> windows() override { return {}; }
    std::expected<velmora::shell::Window*, std::string> create_window(
        const velmora::shell::WindowConfig&) override {
        return std::unexpected(std::string("no windows in tests"));
    }
    std::vector<velmora::shell::Monitor> monitors() override { return {}; }
    std::optional<velmora::shell::Monitor> primary_monitor() override { return std::nullopt; }
    void emit(std::string_view, const nlohmann::ordered_json&) override {}
    void emit_to(std::string_view, std::string_view, const nlohmann::ordered_json&) override {}
    int listen(std::string, velmora::shell::EventHandler) override { return 0; }
    void unlisten(int) override {}
    velmora::state::StateRegistry& states() override { return states_; }
    const velmora::shell::AppContext& context() const override { return context_; }
    velmora::state::AppHandle& handle() override { return handle_; }
    std::expected<std::filesystem::path, std::string> app_config_dir() const override {
        return handle_.root() / "config";
    }
    std::expected<std::filesystem::path, std::string> resource_dir() const override {
        return handle_.root() / "resources";
    }
    std::expected<void, std::string> allow_asset_directory(const std::filesystem::path&,
                                                           bool) override {
        return {};
    }

    velmora::shell::AppContext& mutable_context() { return context_; }
    TestAppHandle& test_handle() { return handle_; }

    std::optional<int> exit_code;
    bool restarted = false;

  private:
    velmora::shell::AppContext context_;
    velmora::state::StateRegistry states_;
    TestAppHandle handle_;
};

// Runs the main context until `done` or the time runs out.
inline bool iterate_until(const std::function<bool()>& done,
                          std::chrono::milliseconds limit = kEventDeadline) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    return true;
}

// Calls `command` of `plugin` as the page of `window_label` would and waits
// (iterating the main context) for its answer.
inline velmora::shell::PluginAnswer call(velmora::shell::App& app, velmora::shell::Plugin& plugin,
                                         const std::string& command, nlohmann::json args = {},
                                         std::vector<nlohmann::json> scope_allow = {},
                                         std::string window_label = "main") {
    std::optional<velmora::shell::PluginAnswer> answer;
    int answers = 0;
    for (auto& [name, handler] : plugin.commands()) {
        if (name != command) continue;
        velmora::shell::PluginCall c;
        c.plugin = std::string(plugin.name());
        c.command = command;
        c.key = "plugin:" + c.plugin + "|" + command;
        c.args = args.is_null() ? nlohmann::json::object() : std::move(args);
        c.window_label = std::move(window_label);
        c.scope_allow = std::move(scope_allow);
        c.reply = [&](velmora::shell::PluginAnswer a) {
            ++answers;
            answer = std::move(a);
        };
        handler(app, std::move(c));
        iterate_until([&] { return answer.has_value(); });
        break;
    }
    if (!answer) return std::unexpected(std::string("<no answer>"));
    if (answers != 1) return std::unexpected(std::string("<answered more than once>"));
    return *answer;
}

}  // namespace test_support
