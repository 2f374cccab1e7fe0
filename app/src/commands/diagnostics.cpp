/*
 * Answers two synchronous commands: one reports the platform, the version and the folders, the
 * other packs an information text and log files into a ZIP and writes it to a user folder. The
 * archive grows in a libzip memory source: entries point into ZipBuffers, zip_close compresses
 * them, source_bytes reads the closed archive back, and only then does anything reach the disk.
 * Failing to add the information text, to close the archive or to write the file ends the export
 * with an error, while a missing log folder only makes the archive smaller.
 */
#include "commands/diagnostics.h"

#include <fmt/format.h>

#include <expected>
#include <fstream>
#include <iterator>
#include <memory>

#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "services/data_dir.h"
#include "services/image.h"
#include "state/app_state.h"
#include "util/local_time.h"
#include "util/user_file.h"

namespace velmora::commands::system {

namespace fs = std::filesystem;
namespace dd = services::data_dir;

namespace {

// Fixed texts, not asked of the running system, and used by both commands; a build for another
// platform has to change them.
constexpr std::string_view kOsName = "linux";
constexpr std::string_view kArchName = "x86_64";
// A regular file readable by all and writable by its owner, in the upper
// half of the external attributes as Unix archivers expect.
constexpr zip_uint32_t kEntryAttributes = (0100644u) << 16;

// Adds one entry from memory with the archive's fixed options; the index or -1.
zip_int64_t add_entry(zip_t* archive, ZipBuffers& buffers, const std::string& name,
                      std::string content, std::time_t mtime) {
    // The text is stored first because zip_source_buffer, with 0 as its last argument, neither
    // copies nor frees the bytes. The source must point at the string in the deque, not at the
    // parameter, which is gone when this function returns.
    buffers.contents.push_back(std::move(content));
    const std::string& data = buffers.contents.back();
    zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
    if (source == nullptr) return -1;
    zip_int64_t index =
        zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    // zip_file_add takes over the source only when it succeeds, so it is freed here on failure and
    // must not be freed after this point.
    if (index < 0) {
        zip_source_free(source);
        return -1;
    }
    auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive, i, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, kEntryAttributes) != 0 ||
        zip_file_set_mtime(archive, i, mtime, 0) != 0) {
        return -1;
    }
    return index;
}

// The bytes of a closed in-memory archive.
std::expected<std::string, std::string> source_bytes(zip_source_t* memory) {
    // zip_close is what commits the archive into this source, so this may run only after it.
    if (zip_source_open(memory) < 0)
        return std::unexpected(zip_error_strerror(zip_source_error(memory)));
    std::string bytes;
    char chunk[64 * 1024];
    for (;;) {
        // A read gives the number of bytes, 0 at the end and a negative number on failure: 150 KB
        // arrive as 64, 64 and 22 KB, and a fourth read gives 0.
        const zip_int64_t n = zip_source_read(memory, chunk, sizeof chunk);
        if (n < 0) {
            // The message belongs to the source's error, so it is copied before the source is
            // closed.
            std::string text = zip_error_strerror(zip_source_error(memory));
            zip_source_close(memory);
            return std::unexpected(text);
        }
        if (n == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    zip_source_close(memory);
    return bytes;
}

// An empty file gives an empty string and not nullopt, so export_logs_zip still adds it, as an
// empty entry.
std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return data;
}

CommandResult get_system_info(Invocation& inv) {
    state::AppState* state = TRY(app_state(inv));
    // The checked reader makes a host without a window answer an error here, where app_handle
    // would assert.
    state::AppHandle* app = TRY(checked_app_handle(inv));
    const fs::path data_dir(state->data_dir);
    Json j;
    j["os"] = kOsName;
    j["arch"] = kArchName;
    j["appVersion"] = app->app_version();
    j["dataDir"] = dd::display_path(data_dir);
    j["imagesDir"] = dd::display_path(services::image::images_dir(data_dir));
    return j;
}

CommandResult export_diagnostics(Invocation& inv) {
    state::AppHandle& app = *TRY(checked_app_handle(inv));
    auto log_dir = app.app_log_dir();
    // A failure here is not yet an error: it leaves out the crash logs, and it ends the command
    // only when there is neither a desktop nor a download folder to write to.
    auto default_dir = dd::default_data_dir(app);
    std::optional<fs::path> crash_dir;
    if (default_dir) crash_dir = *default_dir / "crash";

    fs::path out_dir;
    if (auto desktop = app.desktop_dir()) {
        out_dir = *desktop;
    } else if (auto downloads = app.download_dir()) {
        out_dir = *downloads;
    } else if (default_dir) {
        out_dir = *default_dir;
    } else {
        return std::unexpected(
            CommandError(fmt::format("无法确定诊断包输出目录: {}", default_dir.error())));
    }

    // The name is exact to the second, so two exports within one second share it and the later
    // replaces the earlier.
    const std::time_t now = std::time(nullptr);
    const fs::path archive_path =
        out_dir / fmt::format("Velmora-诊断包-{}.zip", util::local_time_text(now, "%Y%m%d-%H%M%S"));
    // Made in memory and written whole (a few log files of 40 KB): nothing
    // of a half-made archive is ever on disk.
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* memory = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t* archive = memory ? zip_open_from_source(memory, ZIP_TRUNCATE, &error) : nullptr;
    if (archive == nullptr) {
        // The text is copied before zip_error_fini, which may release the string it comes from.
        std::string text = fmt::format("创建诊断包失败: {}", zip_error_strerror(&error));
        zip_error_fini(&error);
        // An archive that failed to open has not taken over the source, so it is still this
        // function's to free.
        if (memory) zip_source_free(memory);
        return std::unexpected(CommandError(text));
    }
    zip_error_fini(&error);
    // The bytes are read from it once the archive is closed.
    zip_source_keep(memory);
    // The archive owns one reference and gives it up in zip_close or zip_discard; this guard drops
    // the second one on every return below.
    std::unique_ptr<zip_source_t, decltype(&zip_source_free)> kept(memory, zip_source_free);

    ZipBuffers buffers;
    const std::time_t mtime = std::time(nullptr);
    std::string info =
        fmt::format("Velmora 诊断信息\n生成时间: {}\n应用版本: {}\n操作系统: {}\nCPU 架构: {}\n",
                    util::local_time_text(std::time(nullptr), "%Y-%m-%d %H:%M:%S"),
                    app.app_version(), kOsName, kArchName);
    if (add_entry(archive, buffers, "info.txt", std::move(info), mtime) < 0) {
        std::string text = zip_strerror(archive);
        zip_discard(archive);
        return std::unexpected(CommandError(text));
    }
    if (log_dir) export_logs_zip(archive, buffers, *log_dir, "logs", mtime);
    if (crash_dir) export_logs_zip(archive, buffers, *crash_dir, "crash", mtime);

    // The queued contents are read and compressed here, so buffers must still be alive. A failed
    // close leaves the archive open, hence the discard; after a successful one the handle is gone.
    if (zip_close(archive) != 0) {
        std::string text = fmt::format("打包诊断失败: {}", zip_strerror(archive));
        zip_discard(archive);
        return std::unexpected(CommandError(text));
    }
    auto bytes = source_bytes(memory);
    if (!bytes)
        return std::unexpected(CommandError(fmt::format("打包诊断失败: {}", bytes.error())));
    // The logs name notes, folders and paths: the owner's alone, also where
    // it replaces an earlier archive.
    auto written = util::replace_user_file(archive_path, *bytes, util::UserFileMode::OwnerOnly);
    if (!written)
        return std::unexpected(
            CommandError(fmt::format("创建诊断包失败: {}", written.error().message())));
    return Json(dd::display_path(archive_path));
}

}  // namespace

void export_logs_zip(zip_t* archive, ZipBuffers& buffers, const fs::path& folder,
                     std::string_view prefix, std::time_t mtime) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        std::error_code st;
        // An entry whose status cannot be read counts as not regular and is skipped, and the walk
        // goes on.
        if (!fs::is_regular_file(p, st)) continue;
        std::string name = dd::display_path(p.filename());
        // The match is on the exact ending and its case: "app.log" goes in, "app.LOG" and
        // "app.log.gz" do not.
        if (!name.ends_with(".log") && !name.ends_with(".txt")) continue;
        auto content = read_file(p);
        if (!content) continue;
        // A file that cannot be added is left out; the rest still goes in.
        (void)add_entry(archive, buffers, fmt::format("{}/{}", prefix, name), std::move(*content),
                        mtime);
    }
}

}  // namespace velmora::commands::system

namespace velmora::commands {

// Sync means that an export runs inside dispatch_command and holds its caller until the archive is
// written.
void register_diagnostics_commands(std::vector<CommandEntry>& table) {
    table.push_back({"get_system_info", Mode::Sync, system::get_system_info});
    table.push_back({"export_diagnostics", Mode::Sync, system::export_diagnostics});
}

}  // namespace velmora::commands
