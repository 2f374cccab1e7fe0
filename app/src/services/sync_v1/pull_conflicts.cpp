// Conflict copies: the remote version of a note changed on both sides, kept
// beside the local note until the user settles it.
#include <system_error>

#include "services/sync_v1/pull.h"
#include "util/file_write.h"

namespace velmora::services::sync_v1::pull {

namespace fs = std::filesystem;

bool is_conflict(const std::optional<std::string>& local_hash,
                 const std::optional<std::string>& last_synced_hash, std::string_view remote_hash) {
    return local_hash && last_synced_hash && *local_hash != *last_synced_hash &&
           *local_hash != remote_hash;
}

std::string conflict_file_stem(std::string_view stable_id) {
    std::string stem(stable_id);
    for (char& c : stem) {
        if (c == '/') c = '_';
    }
    return stem;
}

void remove_old_conflict_files(const fs::path& dir, std::string_view stable_id) {
    const std::string stem = conflict_file_stem(stable_id);
    const std::string prefix = stem + "_";
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    std::vector<fs::path> doomed;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        if (p.extension() != ".md") continue;
        const std::string name = p.stem().string();
        if (name == stem || name.starts_with(prefix)) doomed.push_back(p);
    }
    for (const auto& p : doomed) fs::remove(p, ec);
}

Result<void> write_conflict_file(const fs::path& dir, std::string_view stable_id,
                                 std::string_view text) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(AppError::io(ec));
    remove_old_conflict_files(dir, stable_id);
    return util::replace_file(dir / (conflict_file_stem(stable_id) + ".md"), text);
}

}  // namespace velmora::services::sync_v1::pull
