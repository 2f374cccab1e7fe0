// The record of this device's temporary uploads on one backend's store.
#include "services/sync_v1/upload_ledger.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "util/file_write.h"
#include "util/private_files.h"

namespace velmora::services::sync_v1 {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kTagDigits = 32;
// With the blank and the newline a line takes 98 bytes, so kMaxBytes leaves room for about 684,000
// uploads.
constexpr std::size_t kHashDigits = 64;

bool is_lower_hex(std::string_view text, std::size_t digits) {
    return text.size() == digits && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::string line_of(const LeftUpload& upload) {
    return fmt::format("{} {}\n", upload.tag, upload.hash);
}

}  // namespace

UploadLedger::UploadLedger(const fs::path& data_dir, std::int64_t backend_id)
    : path_(data_dir / "sync_uploads" / fmt::format("backend_{}", backend_id)) {}

std::vector<LeftUpload> UploadLedger::read() const {
    std::vector<LeftUpload> uploads;
    auto bytes = util::read_file_at_most(path_, kMaxBytes);
    if (!bytes || !*bytes) return uploads;
    std::string_view text = **bytes;
    // Holds views into `bytes`, which must outlive the set.
    std::unordered_set<std::string_view> seen;
    while (!text.empty()) {
        // On a last line without a newline, find returns npos and the minimum turns it into the
        // text's length. The clamp below then keeps remove_prefix within bounds.
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        const std::size_t blank = line.find(' ');
        if (blank == std::string_view::npos) continue;
        const std::string_view tag = line.substr(0, blank);
        const std::string_view hash = line.substr(blank + 1);
        // A line cut short by a killed write fails the length test here. Upper-case digits are
        // refused too.
        if (!is_lower_hex(tag, kTagDigits) || !is_lower_hex(hash, kHashDigits)) continue;
        // Duplicates are judged by the whole line, so one tag with two hashes stays as two
        // uploads.
        if (seen.insert(line).second) uploads.push_back({std::string(tag), std::string(hash)});
    }
    return uploads;
}

Result<void> UploadLedger::append(const LeftUpload& upload) const {
    std::error_code ec;
    util::create_private_dirs(path_.parent_path(), ec);
    if (ec) return fail(AppError::io(ec));
    // O_APPEND puts the line after whatever is there, O_NOFOLLOW fails on a symbolic link at this
    // path, and 0600 applies only when the file is created.
    const int fd =
        ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(AppError::io_errno(errno));
    const bool written = util::write_all_hooked(fd, path_, line_of(upload));
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (!written) return fail(AppError::io_errno(err));
    return {};
}

Result<void> UploadLedger::replace(std::span<const LeftUpload> left) const {
    std::error_code ec;
    if (left.empty()) {
        // Removing a file that is not there sets no error, so emptying a record that never existed
        // succeeds.
        fs::remove(path_, ec);
        if (ec) return fail(AppError::io(ec));
        return {};
    }
    util::create_private_dirs(path_.parent_path(), ec);
    if (ec) return fail(AppError::io(ec));
    std::string text;
    for (const LeftUpload& upload : left) text += line_of(upload);
    return util::replace_file(path_, text);
}

}  // namespace velmora::services::sync_v1
