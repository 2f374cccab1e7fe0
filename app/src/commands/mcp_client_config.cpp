// Registering vl-mcp in the configuration file of a desktop AI client. The
// file belongs to the user and to the client: it is never written when it
// cannot be understood, every write is preceded by a backup, and only the
// "velmora" member of "mcpServers" is touched.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "commands/dispatcher.h"
#include "commands/mcp_config.h"
#include "commands/sidecar.h"
#include "services/data_dir.h"
#include "services/mcp_http/settings.h"
#include "util/file_write.h"
#include "util/json_mismatch.h"
#include "util/posix.h"
#include "vl_core/json_input.h"
#include "vl_core/log.h"
#include "vl_core/utf8.h"

namespace velmora::commands::mcp {

namespace fs = std::filesystem;
using OrderedJson = nlohmann::ordered_json;

namespace {

// Adds, removes and looks up the vl-mcp entry in a client's JSON file. A command turns its target
// into a path, read_client_config parses the file, the command edits the parsed document, and save
// prints it and passes it to write_client_config. Reading fails on anything but a missing, blank
// or valid file, and that failure ends the command before the write. Ordered JSON is used
// throughout so that the user's members keep their order. Nothing is remembered between calls; the
// file on disk is the only state.
constexpr std::string_view kLogTarget = "velmora_lib::commands::mcp";
// A client configuration is a few kilobytes; a bigger file is not one.
constexpr std::uint64_t kMaxConfigBytes = 16u << 20;

std::string os_error(int err) {
    return std::error_code(err, std::generic_category()).message();
}

// The variable's value when it is set and valid UTF-8 (empty counts as set).
std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !vl_core::utf8::is_valid(value)) return std::nullopt;
    return std::string(value);
}

std::string path_text(const fs::path& path) {
    return services::data_dir::display_path(path);
}

// ---- the file itself -------------------------------------------------------

// The whole file, links followed; an errno on failure (ENOENT when missing,
// EFBIG past the bound).
std::expected<std::string, int> read_bytes(const fs::path& path) {
    // O_NONBLOCK matters when the path is a named pipe: a plain open would wait for a writer,
    // whereas this one returns and the type check below refuses it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(errno);
    // Every exit after the open goes through this, so the descriptor is closed once. The argument
    // is built before the call, which means errno is captured before close can change it.
    auto done = [fd](std::expected<std::string, int> r) {
        ::close(fd);
        return r;
    };
    struct stat st {};
    // Asks the open descriptor and not the path, so the file checked is the file read.
    if (::fstat(fd, &st) != 0) return done(std::unexpected(errno));
    if (S_ISDIR(st.st_mode)) return done(std::unexpected(EISDIR));
    if (!S_ISREG(st.st_mode)) return done(std::unexpected(EINVAL));
    std::string bytes;
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return done(std::unexpected(errno));
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        // Counts the bytes actually read, so a file that grows meanwhile is stopped too. Exactly
        // 16777216 bytes still pass; one more is refused.
        if (bytes.size() > kMaxConfigBytes) return done(std::unexpected(EFBIG));
    }
    return done(std::move(bytes));
}

// Creates `path` anew (an old file or link of that name is removed first)
// with exactly `mode`, not masked by the umask, and writes `bytes` to it.
int write_fresh(const fs::path& path, std::string_view bytes, mode_t mode, bool replace) {
    // With `replace` unset an existing file is left alone and the open below reports EEXIST, which
    // write_client_config relies on for the first backup.
    if (replace && ::unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
    // O_EXCL makes the open fail if the name exists, even as a link, so the bytes can't land in
    // some other file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return errno;
    int err = 0;
    // open masks the mode with the umask: 0664 under umask 022 gives 0644, and fchmod restores
    // 0664. The fsync puts the data on disk before a caller renames the file into place. The chain
    // stops at its first failure, so errno belongs to that step.
    if (::fchmod(fd, mode) != 0 || !util::write_all(fd, bytes) || ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    // A partly written file must not remain, or it could pass for a good backup.
    if (err != 0) ::unlink(path.c_str());
    return err;
}

// Writes `bytes` over `path` in place (the fallback when no rename works).
int write_in_place(const fs::path& path, std::string_view bytes, mode_t new_mode) {
    // O_TRUNC drops the old content before the new is written, so the backups must already have
    // been made. The file keeps its owner and mode; `new_mode` counts only if it has to be
    // created.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, new_mode);
    if (fd < 0) return errno;
    int err = util::write_all(fd, bytes) ? 0 : errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    return err;
}

// The suffix follows the full name, mcp.json becoming mcp.json.vl.bak, and the folder stays the
// same, as a rename can't cross file systems.
fs::path side_file(const fs::path& target, std::string_view suffix) {
    std::string name = target.has_filename() ? path_text(target.filename()) : "config";
    return target.parent_path() / (name + std::string(suffix));
}

// ---- the document ----------------------------------------------------------

std::expected<std::string, std::string> print(const OrderedJson& document) {
    // dump throws when a string isn't valid UTF-8; callers here expect an error value.
    try {
        return document.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(fmt::format("序列化 JSON 失败: {}", e.what()));
    }
}

std::string not_an_object(const fs::path& path, std::string_view what) {
    return fmt::format(
        "{} 里的{}不是 JSON 对象。为免覆盖你原来的内容，没有写入；请先手动改正这个文件",
        path_text(path), what);
}

// The --writable text is also what mcp_check_install_status searches for, so the two must change
// together.
OrderedJson entry_args(std::string_view db_path, bool writable) {
    OrderedJson args = OrderedJson::array({"--db-path", std::string(db_path)});
    if (writable) args.push_back("--writable");
    return args;
}

std::expected<fs::path, std::string> target_path(InstallTarget target) {
    switch (target) {
        case InstallTarget::ClaudeDesktop:
            if (auto p = claude_desktop_config_path()) return *p;
            return std::unexpected("无法定位 Claude Desktop 配置目录");
        case InstallTarget::Cursor:
            if (auto p = cursor_config_path()) return *p;
            return std::unexpected("无法定位 Cursor 配置目录");
        case InstallTarget::ClaudeCode:
            if (auto p = claude_code_config_path()) return *p;
            return std::unexpected("无法定位 Claude Code (CLI) 配置文件 ~/.claude.json");
    }
    // Every case above returns, so only a value outside the enum gets here.
    return std::unexpected("无法定位配置文件");
}

std::expected<void, std::string> save(const fs::path& path, const OrderedJson& document) {
    // Printed in full before the file is touched: a document that can't be printed changes nothing
    // on disk.
    auto text = TRY(print(document));
    if (auto written = write_client_config(path, text); !written)
        return std::unexpected(fmt::format("写入 {} 失败: {}", path_text(path), written.error()));
    return {};
}

ArgResult<InstallTarget> arg_target(const Invocation& inv) {
    auto value = TRY(arg_value(inv, "target"));
    auto target = decode_install_target(value);
    if (!target) return std::unexpected(invalid_args(inv, "target", target.error()));
    return *target;
}

// Turns the helpers' text errors into command errors, so that a handler can use TRY on them.
template <class T>
ArgResult<T> plain(std::expected<T, std::string> r) {
    if (!r) return std::unexpected(CommandError(std::move(r).error()));
    // A void result holds no value to move out, hence the separate branch.
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*r);
}

// ---- commands --------------------------------------------------------------

CommandResult mcp_install_to_client(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto target = TRY(arg_target(inv));
    bool writable = TRY(arg_bool(inv, "writable"));

    std::string db_path = path_text(services::mcp_http::database_path(*st));
    auto program = system::find_sidecar_binary();
    if (!program)
        return std::unexpected(
            CommandError("找不到 vl-mcp binary，请先构建 MCP 程序（cmake --build --preset default "
                         "--target vl-mcp）"));
    fs::path path = TRY(plain(target_path(target)));
    auto config = TRY(plain(read_client_config(path)));
    OrderedJson& document = config.document;
    if (!document.is_object()) return std::unexpected(CommandError(not_an_object(path, "最外层")));
    // Added only when the member is missing. An existing "mcpServers": null is not replaced but
    // refused by the check below.
    if (!document.contains("mcpServers")) document["mcpServers"] = OrderedJson::object();
    // A reference into the document. Ordered JSON keeps its members in a vector, so adding another
    // member to `document` after this line could leave `servers` dangling.
    OrderedJson& servers = document["mcpServers"];
    if (!servers.is_object())
        return std::unexpected(CommandError(not_an_object(path, "「mcpServers」")));

    // Must be read before the entry is stored below, after which it would always be true.
    const bool overwritten = servers.contains(kEntryName);
    OrderedJson entry = OrderedJson::object();
    // Starting from the old entry keeps members the user added, such as "env"; an old value that
    // is no object is replaced entirely.
    if (overwritten && servers[kEntryName].is_object()) entry = servers[kEntryName];
    // These describe a server reached over the network, while the entry now starts a program. With
    // the next lines {"type":"http","url":U,"env":E} turns into {"env":E,"command":C,"args":A},
    // whereas a "type" of "stdio" stays.
    entry.erase("url");
    entry.erase("headers");
    if (auto type = entry.find("type"); type != entry.end() && *type != "stdio") entry.erase(type);
    entry["command"] = path_text(*program);
    entry["args"] = entry_args(db_path, writable);
    servers[kEntryName] = std::move(entry);

    TRY(plain(save(path, document)));
    Json result;
    result["configPath"] = path_text(path);
    // A blank file counts as existing, so createdNew is true only when there was no file.
    result["createdNew"] = !config.existed;
    result["overwritten"] = overwritten;
    result["entryName"] = std::string(kEntryName);
    return result;
}

CommandResult mcp_uninstall_from_client(Invocation& inv) {
    auto target = TRY(arg_target(inv));
    fs::path path = TRY(plain(target_path(target)));
    auto config = TRY(plain(read_client_config(path)));
    bool removed = false;
    // A missing file, or one without the expected objects, is not an error here: the answer is
    // removed = false.
    if (config.existed && config.document.is_object()) {
        auto servers = config.document.find("mcpServers");
        if (servers != config.document.end() && servers->is_object())
            removed = servers->erase(std::string(kEntryName)) > 0;
    }
    // Writing only after a real removal means a second uninstall leaves both the file and its last
    // backup as they were. An emptied "mcpServers" stays in place.
    if (removed) TRY(plain(save(path, config.document)));
    Json result;
    result["configPath"] = path_text(path);
    result["removed"] = removed;
    return result;
}

CommandResult mcp_check_install_status(Invocation& inv) {
    auto target = TRY(arg_target(inv));
    fs::path path = TRY(plain(target_path(target)));
    std::error_code ec;
    // The error_code overload doesn't throw; a path that can't be looked up counts as missing, and
    // all three flags are then false.
    const bool exists = fs::exists(path, ec);
    bool installed = false;
    bool writable = false;
    if (exists) {
        auto config = TRY(plain(read_client_config(path)));
        const OrderedJson& document = config.document;
        if (document.is_object()) {
            auto servers = document.find("mcpServers");
            if (servers != document.end() && servers->is_object()) {
                auto entry = servers->find(std::string(kEntryName));
                // The key alone counts as installed, whatever its value; `writable` additionally
                // needs an object with an "args" array.
                installed = entry != servers->end();
                if (installed && entry->is_object()) {
                    auto args = entry->find("args");
                    if (args != entry->end() && args->is_array())
                        for (const auto& arg : *args)
                            if (arg.is_string() && arg == "--writable") writable = true;
                }
            }
        }
    }
    Json result;
    result["configPath"] = path_text(path);
    result["configExists"] = exists;
    result["installed"] = installed;
    result["writable"] = writable;
    return result;
}

}  // namespace

// Names are matched exactly, so "Cursor" with a capital is an unknown variant.
std::expected<InstallTarget, std::string> decode_install_target(const nlohmann::json& value) {
    if (!value.is_string()) return util::invalid_type(value, "enum InstallTarget");
    const auto& name = value.get_ref<const std::string&>();
    if (name == "claudedesktop") return InstallTarget::ClaudeDesktop;
    if (name == "cursor") return InstallTarget::Cursor;
    if (name == "claudecode") return InstallTarget::ClaudeCode;
    return std::unexpected(fmt::format(
        "unknown variant `{}`, expected one of `claudedesktop`, `cursor`, `claudecode`", name));
}

std::optional<fs::path> claude_desktop_config_path() {
    auto home = env_text("HOME");
    if (!home) return std::nullopt;
    return fs::path(*home) / ".config/Claude/claude_desktop_config.json";
}

std::optional<fs::path> cursor_config_path() {
    auto home = env_text("HOME");
    if (!home) return std::nullopt;
    return fs::path(*home) / ".cursor/mcp.json";
}

std::optional<fs::path> claude_code_config_path() {
    // CLAUDE_CONFIG_DIR wins over HOME, and the file then lies directly in that folder.
    // USERPROFILE is consulted only when HOME gives nothing.
    if (auto dir = env_text("CLAUDE_CONFIG_DIR")) return fs::path(*dir) / ".claude.json";
    auto home = env_text("HOME");
    if (!home) home = env_text("USERPROFILE");
    if (!home) return std::nullopt;
    return fs::path(*home) / ".claude.json";
}

std::expected<ClientConfig, std::string> read_client_config(const fs::path& path) {
    auto bytes = read_bytes(path);
    // Only ENOENT may pass for a new file. If a permission error did too, an install would replace
    // content it never saw.
    if (!bytes && bytes.error() == ENOENT) return ClientConfig{false, OrderedJson::object()};
    auto refuse = [&](const std::string& why) {
        return std::unexpected(fmt::format("读取 {} 失败（{}）。为免覆盖你原来的内容，没有写入",
                                           path_text(path), why));
    };
    if (!bytes) return refuse(os_error(bytes.error()));
    if (!vl_core::utf8::is_valid(*bytes)) return refuse("stream did not contain valid UTF-8");
    // A view into `bytes`, so marks are skipped without copying; `bytes` has to outlive the
    // parsing.
    std::string_view text = *bytes;
    while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    if (text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos)
        return ClientConfig{true, OrderedJson::object()};
    auto document = vl_core::read_ordered_json_input(text);
    if (!document)
        return std::unexpected(fmt::format(
            "{} 不是合法的 JSON（{}）。为免覆盖你原来的内容，没有写入；请先手动改正这个文件",
            path_text(path), document.error().message));
    return ClientConfig{true, std::move(*document)};
}

std::expected<void, std::string> write_client_config(const fs::path& path, std::string_view text) {
    fs::path target = path;
    struct stat link {};
    // lstat looks at the link itself. Without resolving it, the rename below would replace the
    // link with a plain file and leave the real one unchanged.
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        std::error_code ec;
        // canonical needs an existing target, so a dangling link ends in an error here and stays
        // as it is.
        target = fs::canonical(path, ec);
        if (ec) return std::unexpected(ec.message());
    }
    if (target.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (ec) return std::unexpected(ec.message());
    }

    struct stat old {};
    const bool exists = ::stat(target.c_str(), &old) == 0;
    // Keeps the permission bits and drops the file type: 0100644 & 07777 is 0644.
    const mode_t mode = exists ? (old.st_mode & 07777) : 0600;
    if (exists && S_ISREG(old.st_mode) && old.st_size > 0) {
        // Read again from disk, so that the backup holds what is about to be replaced. If that
        // fails, nothing has been written yet.
        auto bytes = read_bytes(target);
        if (!bytes) return std::unexpected(os_error(bytes.error()));
        const fs::path orig = side_file(target, ".vl.orig");
        if (!util::entry_exists(orig)) {
            // EEXIST means the first copy was made since the check above; it stands, as this file
            // is never replaced.
            if (int err = write_fresh(orig, *bytes, mode, false); err != 0 && err != EEXIST)
                return std::unexpected(os_error(err));
        }
        // Replaced at each write. After two installs .vl.orig has the content from before the
        // first, .vl.bak that from before the second.
        if (int err = write_fresh(side_file(target, ".vl.bak"), *bytes, mode, true); err != 0)
            return std::unexpected(os_error(err));
    }

    const fs::path tmp = side_file(target, ".vl.tmp");
    if (int err = write_fresh(tmp, text, mode, true); err != 0) {
        ::unlink(tmp.c_str());
        return std::unexpected(os_error(err));
    }
    // The rename swaps the file in one step, so a client reading it sees the old or the new
    // content but no mixture. The folder is synced next so that the new name lasts too.
    if (::rename(tmp.c_str(), target.c_str()) == 0) {
        util::sync_folder(target.parent_path());
        return {};
    }
    // Saved at once, because the logging and unlink below may change errno.
    const int rename_error = errno;
    vl_core::log::warn(kLogTarget, "[mcp] 改名替换 {} 失败（{}），改为直接覆盖写",
                       path_text(target), os_error(rename_error));
    ::unlink(tmp.c_str());
    // Reached when the name can't be replaced, for example because the file itself is a mount
    // point and rename gives EBUSY.
    if (int err = write_in_place(target, text, mode); err != 0)
        return std::unexpected(os_error(err));
    return {};
}

std::string client_config_snippet(std::string_view program, std::string_view db_path,
                                  bool writable) {
    OrderedJson entry;
    entry["command"] = std::string(program);
    entry["args"] = entry_args(db_path, writable);
    OrderedJson document;
    // Indexing a null document creates both levels of objects. The key is the one the install
    // uses, so the status check recognises a pasted snippet.
    document["mcpServers"][kEntryName] = std::move(entry);
    auto text = print(document);
    return text ? *text : "{}";
}

void add_client_commands(std::vector<CommandEntry>& table) {
    table.push_back({"mcp_install_to_client", Mode::Sync, &mcp_install_to_client});
    table.push_back({"mcp_uninstall_from_client", Mode::Sync, &mcp_uninstall_from_client});
    table.push_back({"mcp_check_install_status", Mode::Sync, &mcp_check_install_status});
}

}  // namespace velmora::commands::mcp
