// Conflict copies: the remote version of a note changed on both sides, kept
// beside the local note until the user settles it.
#include <algorithm>
#include <system_error>

#include "services/sync_v1/pull.h"
#include "util/file_write.h"
#include "util/private_files.h"

namespace velmora::services::sync_v1::pull {

namespace fs = std::filesystem;

namespace {

// The stems a copy named `stem` is an older copy of: its own and each
// prefix of it that ends right before a "_".
template <class Visit>
void for_each_owner(std::string_view stem, Visit visit) {
    for (std::size_t at = stem.find('_'); at != std::string_view::npos;
         at = stem.find('_', at + 1)) {
        visit(stem.substr(0, at));
    }
    visit(stem);
}

// "{stem}.md.{8 lower-case hex digits}.tmp": the temporary name of a copy
// that util::replace_file writes.
bool is_leftover_name(std::string_view name) {
    constexpr std::string_view kCopy = ".md.";
    constexpr std::string_view kTemporary = ".tmp";
    constexpr std::size_t kDigits = 8;
    if (!name.ends_with(kTemporary)) return false;
    name.remove_suffix(kTemporary.size());
    if (name.size() < kDigits + kCopy.size()) return false;
    const std::string_view digits = name.substr(name.size() - kDigits);
    if (!std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        return false;
    name.remove_suffix(kDigits);
    return name.ends_with(kCopy);
}

// Calls `visit` with each entry of `dir`; a folder that cannot be listed
// has none, and an entry that cannot be read ends the listing.
template <class Visit>
void for_each_entry(const fs::path& dir, Visit visit) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        visit(*it);
    }
}

// Deletes the entries of `dir` that `doomed` picks, once the folder has been
// listed; entries that cannot be deleted are passed over.
template <class Picks>
void remove_entries(const fs::path& dir, Picks doomed) {
    std::vector<fs::path> found;
    for_each_entry(dir, [&](const fs::directory_entry& entry) {
        if (doomed(entry)) found.push_back(entry.path());
    });
    std::error_code ec;
    for (const auto& p : found) fs::remove(p, ec);
}

}  // namespace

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
    remove_entries(dir, [&](const fs::directory_entry& entry) {
        const fs::path& p = entry.path();
        if (p.extension() != ".md") return false;
        const std::string name = p.stem().string();
        return name == stem || name.starts_with(prefix);
    });
}

void remove_conflict_leftovers(const fs::path& dir) {
    remove_entries(dir, [](const fs::directory_entry& entry) {
        std::error_code ec;
        return entry.is_regular_file(ec) && is_leftover_name(entry.path().filename().native());
    });
}

Result<void> write_conflict_file(const fs::path& dir, std::string_view stable_id,
                                 std::string_view text) {
    std::error_code ec;
    util::create_private_dirs(dir, ec);
    if (ec) return fail(AppError::io(ec));
    remove_old_conflict_files(dir, stable_id);
    return util::replace_file(dir / (conflict_file_stem(stable_id) + ".md"), text);
}

ConflictCopies::ConflictCopies(fs::path dir) : dir_(std::move(dir)) {}

void ConflictCopies::list_folder() {
    listed_ = true;
    // A folder that cannot be listed has nothing to remove.
    for_each_entry(dir_, [&](const fs::directory_entry& entry) {
        const fs::path& p = entry.path();
        if (p.extension() == ".md") remember(p.stem().string());
    });
}

void ConflictCopies::remember(const std::string& stem) {
    for_each_owner(stem, [&](std::string_view owner) {
        auto& stems = copies_[std::string(owner)];
        if (std::find(stems.begin(), stems.end(), stem) == stems.end()) stems.push_back(stem);
    });
}

Result<void> ConflictCopies::write(std::string_view stable_id, std::string_view text) {
    if (!made_) {
        std::error_code ec;
        util::create_private_dirs(dir_, ec);
        if (ec) return fail(AppError::io(ec));
        made_ = true;
    }
    if (!listed_) list_folder();
    const std::string stem = conflict_file_stem(stable_id);
    if (auto it = copies_.find(stem); it != copies_.end()) {
        std::error_code ec;
        // The copy of the same name is replaced below in one step.
        for (const std::string& older : it->second)
            if (older != stem) fs::remove(dir_ / (older + ".md"), ec);
        it->second.clear();
    }
    TRY(util::replace_file_unflushed(dir_ / (stem + ".md"), text));
    unflushed_ = true;
    remember(stem);
    return {};
}

Result<void> ConflictCopies::flush() {
    if (!unflushed_) return {};
    unflushed_ = false;
    return util::flush_filesystem(dir_);
}

}  // namespace velmora::services::sync_v1::pull
