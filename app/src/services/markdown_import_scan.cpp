// The folder scan the UI picks files from: importable files below a folder,
// without following links or entering hidden folders, within fixed bounds.
#include <fmt/format.h>

#include <algorithm>

#include "services/markdown_import.h"
#include "vl_core/text.h"

namespace velmora::services::markdown_import {

namespace fs = std::filesystem;

namespace {

// Takes the files of `dir` before it enters any subfolder, so when the file limit is reached,
// files nearer the top of a branch are already in. `rel_prefix` is empty or ends in "/": below
// root, "b.md" in folder "a" is listed as "a/b.md".
void walk(const fs::path& dir, const std::string& rel_prefix, int depth, ScanResult& out) {
    std::error_code ec;
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    if (ec) return;  // an unreadable folder is passed over
    std::vector<fs::directory_entry> subfolders;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::directory_entry& entry = *it;
        const std::string name = vl_core::utf8_lossy(entry.path().filename().native());
        if (name.empty() || name.front() == '.') continue;
        // Must come before the folder test, which follows links: a link to a parent folder would
        // be entered again.
        if (entry.is_symlink(ec)) continue;
        if (entry.is_directory(ec)) {
            // The root is depth 1, so files at depth kMaxScanDepth are listed but folders there
            // are not entered.
            if (depth < kMaxScanDepth) subfolders.push_back(entry);
            continue;
        }
        if (!entry.is_regular_file(ec) || !is_importable_file(entry.path())) continue;
        // Tested only when one more importable file turns up, so exactly kMaxScanFiles files do
        // not count as truncated.
        if (out.files.size() >= kMaxScanFiles) {
            out.truncated = true;
            return;
        }
        const auto size = entry.file_size(ec);
        // A file whose size cannot be read stays listed, with size 0.
        out.files.push_back({entry.path().string(), rel_prefix + name, ec ? 0 : size});
    }
    for (const auto& sub : subfolders) {
        if (out.truncated) return;
        walk(sub.path(), rel_prefix + vl_core::utf8_lossy(sub.path().filename().native()) + "/",
             depth + 1, out);
    }
}

}  // namespace

nlohmann::ordered_json to_json(const ScanResult& scan) {
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const ScanEntry& e : scan.files) {
        files.push_back({{"path", e.path}, {"relativePath", e.relative_path}, {"size", e.size}});
    }
    return {{"root", scan.root}, {"files", std::move(files)}, {"truncated", scan.truncated}};
}

Result<ScanResult> scan_folder(const fs::path& folder) {
    std::error_code ec;
    // Resolves links in the chosen folder itself, so a linked root is scanned.
    const fs::path root = fs::canonical(folder, ec);
    if (ec) return fail(AppError::not_found(fmt::format("文件夹不存在: {}", folder.string())));
    if (!fs::is_directory(root, ec))
        return fail(AppError::invalid_input(fmt::format("不是文件夹: {}", folder.string())));
    ScanResult out;
    out.root = root.string();
    walk(root, "", 1, out);
    // Directory order is unspecified. Sorting orders the kept files but does not choose which are
    // kept.
    std::sort(out.files.begin(), out.files.end(), [](const ScanEntry& a, const ScanEntry& b) {
        return a.relative_path < b.relative_path;
    });
    return out;
}

}  // namespace velmora::services::markdown_import
