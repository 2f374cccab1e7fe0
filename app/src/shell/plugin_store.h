// The key-value store plugin: JSON files of the UI's own preferences in the
// application data folder. A page loads a store by its path relative to that
// folder and gets a resource id; the values live in memory and are written
// back (atomically: a temporary file renamed over the old one) on "save" and,
// unless the page turned it off, shortly after every change.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/plugin.h"
#include "shell/resources.h"

namespace velmora::shell {

// The file of a store: `relative` under `data_dir`. Refused: an empty path, an
// absolute path, any ".." component and a NUL byte.
std::expected<std::filesystem::path, std::string> resolve_store_path(
    const std::filesystem::path& data_dir, std::string_view relative);

// Writes `content` to `path` through a temporary file in the same folder that
// is flushed to disk and renamed over `path`; the folder is created when
// missing. A failure leaves the old file as it was.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view content);

class Store : public Resource {
  public:
    using Json = nlohmann::ordered_json;

    struct Options {
        Json defaults = Json::object();  // content of a new store, and what "reset" restores
        // Delay of the automatic save after a change; none: only explicit saves.
        std::optional<unsigned> auto_save_ms = 100;
        bool create_new = false;  // start from the defaults even when the file exists
    };

    // Reads the file (the defaults when it does not exist). A file that is not
    // a JSON object is refused rather than overwritten later.
    static std::expected<std::shared_ptr<Store>, std::string> open(std::filesystem::path path,
                                                                   Options options);
    ~Store() override;  // writes a pending automatic save

    const std::filesystem::path& path() const { return path_; }

    void set(const std::string& key, Json value);
    std::optional<Json> get(const std::string& key) const;
    bool has(const std::string& key) const;
    bool remove(const std::string& key);
    void clear();
    void reset();
    std::vector<std::string> keys() const;
    std::vector<Json> values() const;
    std::vector<std::pair<std::string, Json>> entries() const;
    std::size_t length() const { return data_.size(); }

    std::expected<void, std::string> save();
    // Reads the file again (the defaults when it is gone), dropping unsaved changes.
    std::expected<void, std::string> reload();

  private:
    Store(std::filesystem::path path, Options options);
    void changed();

    std::filesystem::path path_;
    Options options_;
    Json data_ = Json::object();
    unsigned pending_save_ = 0;  // GLib source of the scheduled automatic save
};

class StorePlugin : public Plugin {
  public:
    std::string_view name() const override { return "store"; }
    std::vector<std::pair<std::string, PluginHandler>> commands() override;
};

}  // namespace velmora::shell
