// Store files, their resource objects and the "store" plugin's commands.
#include "shell/plugin_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include "shell/app.h"
#include "shell/plugin_args.h"
#include "util/private_files.h"
#include "vl_core/log.h"

namespace velmora::shell {
namespace fs = std::filesystem;

namespace {
// Keeps JSON objects in memory and saves them to files below the app data folder, for pages that
// work on them through commands. "load" checks the path, opens a Store, adds it to the resource
// table and answers its id; most other commands reach their store through on_store. Changes are
// made in memory and go through changed(), which starts a timer when auto-save is on; the timer,
// the "save" command and the destructor all write through save(). Nothing here takes a lock: the
// table of open paths belongs to the main thread.
constexpr const char* kLogTarget = "velmora_lib::shell::store";

// Takes the error number as an argument, so that callers can keep it across cleanup calls that
// change errno.
std::string errno_text(int err) {
    return std::strerror(err);
}
}  // namespace

// Turns a page's path into one below data_dir, by its text alone; the file need not exist.
std::expected<fs::path, std::string> resolve_store_path(const fs::path& data_dir,
                                                        std::string_view relative) {
    if (relative.empty()) return std::unexpected(std::string("store path is empty"));
    // The system calls stop at a NUL, so the file opened would differ from the path checked here.
    if (relative.find('\0') != std::string_view::npos)
        return std::unexpected(std::string("store path contains a NUL byte"));
    fs::path rel(relative);
    // Joining an absolute path with operator/ would drop data_dir altogether.
    if (rel.is_absolute() || rel.has_root_name() || rel.has_root_directory())
        return std::unexpected(
            fmt::format("store path must be relative to the app data folder: {}", relative));
    // Whole components are compared, so "a/../b" is refused while "a..b" or "..a" passes.
    for (const auto& part : rel)
        if (part == "..")
            return std::unexpected(fmt::format("store path must not contain \"..\": {}", relative));
    return data_dir / rel;
}

// Writes a temporary file beside the target, syncs it and renames it over the target. A reader
// sees the old content or the new, never a part, and a failure before the rename leaves the old
// file as it was.
std::expected<void, std::string> write_file_atomically(const fs::path& path,
                                                       std::string_view content) {
    std::error_code ec;
    fs::path dir = path.parent_path();
    if (!dir.empty()) {
        util::create_private_dirs(dir, ec);
        if (ec) return std::unexpected(fmt::format("{}: {}", dir.string(), ec.message()));
    }
    fs::path tmp = path;
    // In the target's own folder, since rename cannot cross file systems. With process id 4242,
    // "a.json" is written as "a.json.4242.tmp".
    tmp += fmt::format(".{}.tmp", ::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, util::kPrivateFileMode);
    if (fd < 0) return std::unexpected(fmt::format("{}: {}", tmp.string(), errno_text(errno)));
    // For failures while fd is open. The error number arrives by value, before close and unlink
    // can change errno.
    auto fail = [&](int err) -> std::expected<void, std::string> {
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(fmt::format("{}: {}", tmp.string(), errno_text(err)));
    };
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        // write may take fewer bytes than asked; the next round continues after them.
        done += static_cast<std::size_t>(n);
    }
    // The content must reach the disk before the rename; otherwise a crash could leave the new
    // name on an empty or partial file.
    if (::fsync(fd) != 0) return fail(errno);
    // Does not go through fail(), which would close the descriptor a second time.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(fmt::format("{}: {}", tmp.string(), errno_text(err)));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(fmt::format("{}: {}", path.string(), errno_text(err)));
    }
    // The rename is durable only once the folder entry is on disk.
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Failing to open or sync the folder is not reported: the new content is already in place
    // under its final name.
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

// ---- Store -------------------------------------------------------------------

Store::Store(fs::path path, Options options)
    : path_(std::move(path)), options_(std::move(options)) {}

// The timer holds a bare pointer to this object, so it has to be removed before the object goes. A
// pending timer also means unsaved changes, which are written now. Without auto-save there is no
// timer, and unsaved changes are dropped.
Store::~Store() {
    if (pending_save_ != 0) {
        g_source_remove(pending_save_);
        pending_save_ = 0;
        if (auto saved = save(); !saved)
            vl_core::log::warn(kLogTarget, "[store] 保存失败 {}: {}", path_.string(),
                               saved.error());
    }
}

namespace {

// The file's content: none when it does not exist, else the JSON object.
std::expected<std::optional<Store::Json>, std::string> read_store_file(const fs::path& path) {
    std::error_code ec;
    // A missing file is no error: open and reload then fall back to the defaults.
    if (!fs::exists(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("{}: cannot be read", path.string()));
    std::stringstream buffer;
    buffer << in.rdbuf();
    // With exceptions turned off, bad input gives a discarded value, tested next. An empty file
    // counts as bad input too.
    Store::Json parsed = Store::Json::parse(buffer.str(), nullptr, false);
    if (parsed.is_discarded())
        return std::unexpected(fmt::format("{}: not a valid JSON file", path.string()));
    if (!parsed.is_object())
        return std::unexpected(
            fmt::format("{}: the file does not hold a JSON object", path.string()));
    return parsed;
}

}  // namespace

std::expected<std::shared_ptr<Store>, std::string> Store::open(fs::path path, Options options) {
    // data_ has to be an object for keys to be set and looked up, and reset() copies the defaults
    // into it.
    if (!options.defaults.is_object()) options.defaults = Json::object();
    std::shared_ptr<Store> store(new Store(std::move(path), std::move(options)));
    // The file is not read at all, even if it exists; the first save replaces it.
    if (store->options_.create_new) {
        store->data_ = store->options_.defaults;
        return store;
    }
    auto content = read_store_file(store->path_);
    if (!content) return std::unexpected(content.error());
    // The defaults stand in for a missing file as a whole; they are not merged into one that was
    // read.
    store->data_ = content->has_value() ? std::move(**content) : store->options_.defaults;
    return store;
}

// Starts the auto-save timer unless one is already running. A running timer is not restarted, so
// with a delay of 100 ms changes at 0, 40 and 90 ms go out in one write at about 100 ms, and
// steady changes cannot put the save off forever.
void Store::changed() {
    if (!options_.auto_save_ms || pending_save_ != 0) return;
    pending_save_ = g_timeout_add_full(
        G_PRIORITY_DEFAULT, *options_.auto_save_ms,
        [](gpointer self) -> gboolean {
            auto* store = static_cast<Store*>(self);
            // Cleared first, so that save() does not remove the source that is running now;
            // G_SOURCE_REMOVE below ends it.
            store->pending_save_ = 0;
            // A failed auto-save is only logged and not tried again by itself; the next change
            // starts a new timer.
            if (auto saved = store->save(); !saved)
                vl_core::log::warn(kLogTarget, "[store] 保存失败 {}: {}", store->path_.string(),
                                   saved.error());
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void Store::set(const std::string& key, Json value) {
    // An existing key keeps its place in the order and gets the new value; a new key goes to the
    // end.
    data_[key] = std::move(value);
    changed();
}

std::optional<Store::Json> Store::get(const std::string& key) const {
    auto it = data_.find(key);
    if (it == data_.end()) return std::nullopt;
    return *it;
}

bool Store::has(const std::string& key) const {
    return data_.contains(key);
}

bool Store::remove(const std::string& key) {
    bool removed = data_.erase(key) > 0;
    // Removing a key that is not there changes nothing and so causes no write.
    if (removed) changed();
    return removed;
}

// Leaves the store empty, whereas reset() brings the defaults back.
void Store::clear() {
    data_ = Json::object();
    changed();
}

void Store::reset() {
    // A copy, so that the defaults remain for later resets and reloads.
    data_ = options_.defaults;
    changed();
}

std::vector<std::string> Store::keys() const {
    std::vector<std::string> out;
    for (auto it = data_.begin(); it != data_.end(); ++it) out.push_back(it.key());
    return out;
}

std::vector<Store::Json> Store::values() const {
    std::vector<Json> out;
    for (const auto& v : data_) out.push_back(v);
    return out;
}

std::vector<std::pair<std::string, Store::Json>> Store::entries() const {
    std::vector<std::pair<std::string, Json>> out;
    for (auto it = data_.begin(); it != data_.end(); ++it) out.emplace_back(it.key(), it.value());
    return out;
}

std::expected<void, std::string> Store::save() {
    // This write covers the waiting changes, so the timer is cancelled. After a failure it stays
    // cancelled until the next change.
    if (pending_save_ != 0) {
        g_source_remove(pending_save_);
        pending_save_ = 0;
    }
    // Indented by two spaces. Invalid UTF-8 in a string is replaced instead of making dump throw.
    return write_file_atomically(path_,
                                 data_.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
}

// Replaces the data in memory with the file's, dropping changes not yet saved.
std::expected<void, std::string> Store::reload() {
    auto content = read_store_file(path_);
    // Returns before anything is touched: after a failed read the data and a pending auto-save are
    // as before.
    if (!content) return std::unexpected(content.error());
    // The pending save was for the changes being dropped; left running, it would write the file
    // again for nothing.
    if (pending_save_ != 0) {
        g_source_remove(pending_save_);
        pending_save_ = 0;
    }
    data_ = content->has_value() ? std::move(**content) : options_.defaults;
    return {};
}

// ---- commands ----------------------------------------------------------------

namespace {

using Json = nlohmann::json;
using OJson = Store::Json;

// Stores by file, so that a second "load" of a path gives the store already
// open. The table owns the stores; an entry whose id was closed is stale.
struct OpenStores {
    std::map<fs::path, ResourceId> by_path;

    // Gives the id only while the table still holds a store under it. A stale entry is erased on
    // the way, so the next "load" opens the file afresh.
    std::optional<ResourceId> lookup(const fs::path& path) {
        auto it = by_path.find(path);
        if (it == by_path.end()) return std::nullopt;
        if (!resource_table().get<Store>(it->second)) {
            by_path.erase(it);
            return std::nullopt;
        }
        return it->second;
    }
};

OpenStores& open_stores() {
    static OpenStores stores;  // used on the main thread only
    return stores;
}

// Keys by_path for "load" and "get_store" alike, so both must build the path here to find the same
// entry.
std::expected<fs::path, std::string> store_file(App& app, const PluginCall& call) {
    auto rel = args::text(call, "path");
    if (!rel) return std::unexpected(rel.error());
    auto data_dir = app.handle().app_data_dir();
    if (!data_dir) return std::unexpected(data_dir.error());
    return resolve_store_path(*data_dir, *rel);
}

// The load options, nested under "options" or given beside the path.
std::expected<Store::Options, std::string> load_options(const PluginCall& call) {
    const Json* nested = args::find(call, "options");
    // If "options" is missing or not an object, the same names are looked up in the call's own
    // arguments.
    const Json& source = nested && nested->is_object() ? *nested : call.args;
    Store::Options options;
    if (const Json* d = args::find(source, "defaults"); d && !d->is_null()) {
        if (!d->is_object())
            return std::unexpected(args::invalid(call, "defaults", "expected a map"));
        // Converted by way of text, since the two JSON types differ: the arguments hold object
        // keys sorted, the store keeps insertion order.
        options.defaults = OJson::parse(d->dump());
    }
    if (const Json* a = args::find(source, "autoSave"); a && !a->is_null()) {
        // true means a delay of 100 ms, false turns auto-save off, and a number is the delay
        // itself, capped at the largest unsigned. Null or a missing value keeps what Options
        // starts with.
        if (a->is_boolean())
            options.auto_save_ms = a->get<bool>() ? std::optional<unsigned>(100) : std::nullopt;
        else if (auto ms = args::non_negative(*a))
            options.auto_save_ms = static_cast<unsigned>(
                std::min<std::uint64_t>(*ms, std::numeric_limits<unsigned>::max()));
        else
            return std::unexpected(
                args::invalid(call, "autoSave", "expected a boolean or a delay in milliseconds"));
    }
    // Unlike the two options above, a value of the wrong type is ignored here, not refused.
    if (const Json* c = args::find(source, "createNew"); c && c->is_boolean())
        options.create_new = c->get<bool>();
    return options;
}

// Wraps a command body: finds the store named by the call and answers with the body's result. A
// call without a valid store is answered with the error, and the body does not run.
template <class Body>
PluginHandler on_store(Body body) {
    return [body](App&, PluginCall call) {
        auto store = args::resource<Store>(call);
        if (!store) return call.reply(std::unexpected(store.error()));
        call.reply(body(**store, call));
    };
}

// Runs the body with the "key" argument, or answers the error when that is missing or not text.
PluginAnswer with_key(const PluginCall& call,
                      const std::function<PluginAnswer(const std::string&)>& body) {
    auto key = args::text(call, "key");
    if (!key) return std::unexpected(key.error());
    return body(*key);
}

OJson to_ordered(const Json& value) {
    return OJson::parse(value.dump());
}

// Turns a result without a value into an answer: null on success, the error text otherwise.
PluginAnswer done(std::expected<void, std::string> r) {
    if (!r) return std::unexpected(r.error());
    return OJson(nullptr);
}

}  // namespace

std::vector<std::pair<std::string, PluginHandler>> StorePlugin::commands() {
    std::vector<std::pair<std::string, PluginHandler>> out;
    out.emplace_back("load", [](App& app, PluginCall call) {
        auto path = store_file(app, call);
        if (!path) return call.reply(std::unexpected(path.error()));
        // A path already open gives the existing id. The options of this call are then not even
        // read, so those of the first "load" stay in force.
        if (auto rid = open_stores().lookup(*path)) return call.reply(OJson(*rid));
        auto options = load_options(call);
        if (!options) return call.reply(std::unexpected(options.error()));
        auto store = Store::open(*path, std::move(*options));
        if (!store) return call.reply(std::unexpected(store.error()));
        ResourceId rid = resource_table().add(*store);
        // Recorded only after the store has opened, so a failed "load" leaves no entry and can be
        // tried again.
        open_stores().by_path[*path] = rid;
        call.reply(OJson(rid));
    });
    out.emplace_back("get_store", [](App& app, PluginCall call) {
        auto path = store_file(app, call);
        if (!path) return call.reply(std::unexpected(path.error()));
        // Looks only among the open stores: null means not loaded, even if the file exists.
        auto rid = open_stores().lookup(*path);
        call.reply(rid ? OJson(*rid) : OJson(nullptr));
    });
    out.emplace_back("set", on_store([](Store& s, const PluginCall& call) {
                         return with_key(call, [&](const std::string& key) -> PluginAnswer {
                             const Json* value = args::find(call, "value");
                             // A call without "value" stores null under the key.
                             s.set(key, value ? to_ordered(*value) : OJson(nullptr));
                             return OJson(nullptr);
                         });
                     }));
    // [value, exists]: a stored null and a missing key differ.
    out.emplace_back(
        "get", on_store([](Store& s, const PluginCall& call) {
            return with_key(call, [&](const std::string& key) -> PluginAnswer {
                auto value = s.get(key);
                // A stored null gives [null, true], a missing key [null, false].
                return OJson::array({value ? *value : OJson(nullptr), value.has_value()});
            });
        }));
    out.emplace_back("has", on_store([](Store& s, const PluginCall& call) {
                         return with_key(call, [&](const std::string& key) -> PluginAnswer {
                             return OJson(s.has(key));
                         });
                     }));
    out.emplace_back("delete", on_store([](Store& s, const PluginCall& call) {
                         return with_key(call, [&](const std::string& key) -> PluginAnswer {
                             // Answers whether the key was there.
                             return OJson(s.remove(key));
                         });
                     }));
    out.emplace_back("clear", on_store([](Store& s, const PluginCall&) -> PluginAnswer {
                         s.clear();
                         return OJson(nullptr);
                     }));
    out.emplace_back("reset", on_store([](Store& s, const PluginCall&) -> PluginAnswer {
                         s.reset();
                         return OJson(nullptr);
                     }));
    out.emplace_back("keys", on_store([](Store& s, const PluginCall&) -> PluginAnswer {
                         return OJson(s.keys());
                     }));
    out.emplace_back("values", on_store([](Store& s, const PluginCall&) -> PluginAnswer {
                         OJson list = OJson::array();
                         for (auto& v : s.values()) list.push_back(std::move(v));
                         return list;
                     }));
    out.emplace_back("entries", on_store([](Store& s, const PluginCall&) -> PluginAnswer {
                         OJson list = OJson::array();
                         // Each entry becomes a two-element array, [key, value], in the store's
                         // order.
                         for (auto& [k, v] : s.entries()) list.push_back(OJson::array({k, v}));
                         return list;
                     }));
    out.emplace_back("length", on_store([](Store& s, const PluginCall&) -> PluginAnswer {
                         return OJson(s.length());
                     }));
    out.emplace_back("reload", on_store([](Store& s, const PluginCall&) -> PluginAnswer {
                         return done(s.reload());
                     }));
    out.emplace_back("save", on_store([](Store& s, const PluginCall&) -> PluginAnswer {
                         return done(s.save());
                     }));
    return out;
}

}  // namespace velmora::shell
