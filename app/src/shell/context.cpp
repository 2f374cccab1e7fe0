// Reads the compiled-in app.json into the application context. The file is part
// of the build (the packer has checked it is JSON), so a value of the wrong
// shape is a build mistake: it is reported once and ends the program at start
// rather than letting the shell run with half a configuration.
#include "shell/context.h"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "shell/config_data.h"
#include "shell/default_icon.h"

namespace velmora::shell {
namespace {

using nlohmann::json;

[[noreturn]] void config_failure(const std::string& what) {
    std::fprintf(stderr, "velmora: the compiled-in configuration is unusable: %s\n", what.c_str());
    std::abort();
}

std::string text(const json& obj, const char* key) {
    return obj.at(key).get<std::string>();
}

std::vector<std::string> texts(const json& obj, const char* key) {
    return obj.at(key).get<std::vector<std::string>>();
}

// A key that is absent or null means "not set".
std::optional<double> number(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    return it->get<double>();
}

bool flag(const json& obj, const char* key, bool fallback) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return fallback;
    return it->get<bool>();
}

// Major.minor.patch with optional pre-release and build parts; the numbers
// without leading zeros.
bool is_semantic_version(std::string_view v) {
    auto core_end = v.find_first_of("-+");
    std::string_view core = v.substr(0, core_end);
    int parts = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = core.find('.', start);
        std::string_view part =
            core.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (part.empty() || (part.size() > 1 && part[0] == '0')) return false;
        for (char c : part)
            if (c < '0' || c > '9') return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts != 3) return false;
    if (core_end != std::string_view::npos && core_end + 1 >= v.size()) return false;
    return true;
}

WindowConfig read_window(const json& w) {
    WindowConfig c;
    c.label = text(w, "label");
    c.url = text(w, "url");
    c.title = text(w, "title");
    c.width = w.at("width").get<double>();
    c.height = w.at("height").get<double>();
    c.min_width = number(w, "minWidth");
    c.min_height = number(w, "minHeight");
    c.max_width = number(w, "maxWidth");
    c.max_height = number(w, "maxHeight");
    c.x = number(w, "x");
    c.y = number(w, "y");
    c.center = flag(w, "center", c.center);
    c.visible = flag(w, "visible", c.visible);
    c.decorations = flag(w, "decorations", c.decorations);
    c.resizable = flag(w, "resizable", c.resizable);
    c.maximizable = flag(w, "maximizable", c.maximizable);
    c.minimizable = flag(w, "minimizable", c.minimizable);
    c.closable = flag(w, "closable", c.closable);
    c.fullscreen = flag(w, "fullscreen", c.fullscreen);
    c.maximized = flag(w, "maximized", c.maximized);
    c.focus = flag(w, "focus", c.focus);
    c.always_on_top = flag(w, "alwaysOnTop", c.always_on_top);
    c.skip_taskbar = flag(w, "skipTaskbar", c.skip_taskbar);
    c.transparent = flag(w, "transparent", c.transparent);
    c.shadow = flag(w, "shadow", c.shadow);
    c.drag_drop_enabled = flag(w, "dragDropEnabled", c.drag_drop_enabled);
    c.zoom_hotkeys_enabled = flag(w, "zoomHotkeysEnabled", c.zoom_hotkeys_enabled);
    if (c.label.empty()) throw std::runtime_error("a window without a label");
    return c;
}

AppContext parse_config(std::string_view source) {
    json doc = json::parse(source);
    AppContext ctx;
    ctx.product_name = text(doc, "productName");
    ctx.main_binary_name = text(doc, "mainBinaryName");
    ctx.version = text(doc, "version");
    ctx.identifier = text(doc, "identifier");
    if (!is_semantic_version(ctx.version))
        throw std::runtime_error("version \"" + ctx.version + "\" is not a semantic version");

    const json& package = doc.at("package");
    ctx.package.name = text(package, "name");
    ctx.package.version = ctx.version;
    ctx.package.description = text(package, "description");
    ctx.package.library_name = text(package, "libraryName");
    ctx.package.authors = texts(package, "authors");

    const json& app = doc.at("app");
    // The shell creates every window listed here when its loop starts; a window
    // marked not to be created is left to the code that opens it.
    for (const json& w : app.at("windows"))
        if (flag(w, "create", true)) ctx.windows.push_back(read_window(w));

    const json& security = app.at("security");
    ctx.csp = text(security, "csp");
    ctx.asset_scope = texts(security.at("assetProtocol"), "scope");

    ctx.dev_url = text(doc.at("build"), "devUrl");

    const json& updater = doc.at("plugins").at("updater");
    ctx.updater_endpoints = texts(updater, "endpoints");
    // A missing entry, or one that is no text, stays none: the updater
    // reports it itself when it needs the key.
    if (auto it = updater.find("pubkey"); it != updater.end() && it->is_string())
        ctx.updater_pubkey = it->get<std::string>();
    return ctx;
}

}  // namespace

const AppContext& configured_context() {
    static const AppContext ctx = [] {
        try {
            AppContext parsed = parse_config(config_data::app_json());
            parsed.icon_rgba = draw_default_icon();
            return parsed;
        } catch (const std::exception& e) {
            config_failure(std::string("app.json: ") + e.what());
        }
    }();
    return ctx;
}

AppContext app_context(const AssetTable& assets) {
    AppContext ctx = configured_context();
    ctx.assets = &assets;
    ctx.permissions = &window_permissions();
    return ctx;
}

}  // namespace velmora::shell
