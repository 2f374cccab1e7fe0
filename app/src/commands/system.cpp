// The greeting, the file commands on paths the user picked in the UI, the
// path test, the OCR availability test and the data-directory path join.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "commands/dispatcher.h"
#include "commands/ocr.h"
#include "commands/registry.h"
#include "crypto/crypto.h"
#include "services/asset_path.h"
#include "state/app_state.h"
#include "util/byte_view.h"
#include "util/user_file.h"
#include "vl_core/text.h"
#include "vl_core/try.h"
#include "vl_core/utf8.h"

namespace velmora::commands {

namespace {

// read_text_file answers files up to this size; one byte more is refused.
constexpr std::uint64_t kReadTextLimit = 32ull * 1024 * 1024;
constexpr std::uint64_t kMiB = 1024 * 1024;

std::string os_error_text(int err) {
    return std::system_category().message(err);
}

// A path that holds a NUL byte would name a shorter path at the system call,
// so it is refused instead of acting on some other file.
bool has_nul(std::string_view path) {
    return path.find('\0') != std::string_view::npos;
}

constexpr std::string_view kNulPathText = "path contains a NUL byte";

// Writes the whole file for the user (util::replace_user_file): where the
// file's permissions let it be opened for writing, over the same file, which
// keeps its owner, mode and links; a write that fails half-way, on a full
// disk say, leaves the old bytes as they were. A new file is read-write for
// all, as the process's file-creation mask allows. Parent folders are not
// created.
std::expected<void, std::string> write_whole_file(const std::string& path,
                                                  std::span<const std::uint8_t> bytes) {
    if (has_nul(path)) return std::unexpected(std::string(kNulPathText));
    auto written = util::replace_user_file(
        path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!written) return std::unexpected(written.error().message());
    return {};
}

CommandError write_failed(std::string_view path, std::string_view reason) {
    return CommandError(fmt::format("写入文件失败 {}: {}", path, reason));
}

CommandError read_failed(std::string_view path, std::string_view reason) {
    return CommandError(fmt::format("读取文件失败 {}: {}", path, reason));
}

CommandError too_large(std::uint64_t size) {
    return CommandError(
        fmt::format("文件 {} MB 过大（上限 {} MB）", size / kMiB, kReadTextLimit / kMiB));
}

// ---- bodies ----------------------------------------------------------------

CommandResult greet(Invocation& inv) {
    std::string name = TRY(arg_text(inv, "name"));
    if (name.empty()) return std::unexpected(CommandError("名称不能为空"));
    return Json(fmt::format("Hello, {}! 这是来自 Velmora 原生端的问候。", name));
}

CommandResult write_text_file(Invocation& inv) {
    std::string path = TRY(arg_text(inv, "path"));
    std::string content = TRY(arg_text(inv, "content"));
    auto written = write_whole_file(path, util::byte_view(content));
    if (!written) return std::unexpected(write_failed(path, written.error()));
    return Json(nullptr);
}

CommandResult read_text_file(Invocation& inv) {
    std::string path = TRY(arg_text(inv, "path"));
    if (has_nul(path)) return std::unexpected(read_failed(path, kNulPathText));

    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::unexpected(read_failed(path, os_error_text(errno)));
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kReadTextLimit) return std::unexpected(too_large(size));

    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(read_failed(path, os_error_text(errno)));
    // The limit also bounds what is read: a file that grows after the size
    // check, or a device without a size, cannot fill the memory.
    std::string content;
    content.reserve(static_cast<std::size_t>(size));
    char buffer[64 * 1024];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return std::unexpected(read_failed(path, os_error_text(err)));
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
        if (content.size() > kReadTextLimit) {
            ::close(fd);
            return std::unexpected(too_large(content.size()));
        }
    }
    ::close(fd);

    if (!vl_core::utf8::is_valid(content))
        return std::unexpected(read_failed(path, "the file is not valid UTF-8"));
    return Json(std::move(content));
}

CommandResult write_binary_file(Invocation& inv) {
    std::string path = TRY(arg_text(inv, "path"));
    std::string base64_data = TRY(arg_text(inv, "base64Data"));
    auto bytes = crypto::base64_decode(base64_data);
    if (!bytes)
        return std::unexpected(CommandError(fmt::format("base64 解码失败: {}", bytes.error())));
    auto written = write_whole_file(path, *bytes);
    if (!written) return std::unexpected(write_failed(path, written.error()));
    return Json(nullptr);
}

CommandResult path_exists(Invocation& inv) {
    std::string path = TRY(arg_text(inv, "path"));
    if (has_nul(path)) return Json(false);
    struct stat st {};
    return Json(::stat(path.c_str(), &st) == 0);
}

CommandResult ocr_available(Invocation&) {
    return Json(ocr::ocr_engine_available());
}

CommandResult resolve_asset_absolute_path(Invocation& inv) {
    state::AppState* state = TRY(app_state(inv));
    std::string rel = TRY(arg_text(inv, "rel"));
    auto joined = services::asset_path::safe_join_relative(rel, state->data_dir);
    if (!joined) return std::unexpected(CommandError(joined.error()));
    return Json(vl_core::utf8_lossy(joined->native()));
}

}  // namespace

void register_system_commands(std::vector<CommandEntry>& table) {
    table.push_back({"greet", Mode::Sync, greet});
    table.push_back({"write_text_file", Mode::Sync, write_text_file});
    table.push_back({"read_text_file", Mode::Sync, read_text_file});
    table.push_back({"write_binary_file", Mode::Sync, write_binary_file});
    table.push_back({"path_exists", Mode::Sync, path_exists});
    table.push_back({"ocr_available", Mode::Sync, ocr_available});
    table.push_back({"resolve_asset_absolute_path", Mode::Sync, resolve_asset_absolute_path});
}

}  // namespace velmora::commands
