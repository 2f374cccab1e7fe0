// updater_check: asks the update facility, records what it found, takes
// over a verified package of the same release left in the cache folder, and
// starts the download when asked to.
#include <fmt/format.h>

#include "services/updater_download/state_write.h"
#include "services/updater_download/updater.h"
#include "util/file_write.h"
#include "vl_core/log.h"

namespace velmora::services::updater_download {

namespace fs = std::filesystem;

namespace {

// A package of the same release verified earlier: its path, or none.
std::optional<fs::path> earlier_package(const fs::path& dir, const UpdateDescriptor& update) {
    auto text = util::read_file_at_most(dir / kMetaFileName, 64 * 1024);
    if (!text || !*text) return std::nullopt;
    auto meta = PackageMeta::parse(**text);
    // The signature must match as well as the version, so a package that was signed anew under the
    // same version number is downloaded again.
    if (!meta || meta->version != update.version || meta->signature != update.signature)
        return std::nullopt;
    // Only a name inside the folder.
    if (meta->file.empty() || meta->file == "." || meta->file == ".." ||
        meta->file.find('/') != std::string::npos)
        return std::nullopt;
    fs::path path = dir / meta->file;
    std::error_code ec;
    // symlink_status does not follow links, so a symbolic link under the package's name is
    // refused, as is a missing file.
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
    // Only a candidate: check verifies its signature again before using it.
    return path;
}

}  // namespace

std::expected<UpdaterSnapshot, std::string> check(const Updater& updater, bool auto_download) {
    UpdaterState& s = *updater.state;
    // Held through the whole query. start_download takes the same lock, so no download can begin
    // while the phase and the descriptor are being replaced.
    std::unique_lock op(s.op_lock);
    const Phase before = s.snapshot().phase;
    if (before == Phase::Downloading || before == Phase::Paused || before == Phase::Verifying ||
        before == Phase::Ready || before == Phase::Installing)
        return s.snapshot();
    write_state(updater, std::nullopt, [](UpdaterState& st) { st.snap.phase = Phase::Checking; });

    // Puts back the phase found at the start, so a failed check leaves an earlier Available or
    // Error standing. The text goes to the caller only and is not kept in the snapshot.
    auto give_up = [&](std::string text) -> std::expected<UpdaterSnapshot, std::string> {
        write_state(updater, std::nullopt, [&](UpdaterState& st) { st.snap.phase = before; });
        return std::unexpected(std::move(text));
    };
    if (!s.config.facility) return give_up("初始化更新检查失败：没有可用的更新组件");
    auto checker = s.config.facility->build(s.config.timings.check_timeout);
    if (!checker) return give_up(fmt::format("初始化更新检查失败：{}", checker.error()));
    auto found = (*checker)->check();
    if (!found) return give_up(fmt::format("检查更新失败：{}", found.error()));

    // No newer release: the descriptor goes too, after which start_download refuses to run.
    if (!*found) {
        write_state(updater, std::nullopt, [](UpdaterState& st) {
            st.snap = UpdaterSnapshot{};
            st.update.reset();
            st.package_path.reset();
        });
        return s.snapshot();
    }
    auto update = std::make_shared<const UpdateDescriptor>(std::move(**found));
    write_state(updater, std::nullopt, [&](UpdaterState& st) {
        // A repeated find keeps the snapshot with its error and progress. If 1.2.0 failed to
        // download, finding 1.2.0 again stays in Error, while finding 1.3.0 clears everything and
        // gives Available.
        bool same = st.snap.version == update->version;
        if (!same) st.snap = UpdaterSnapshot{};
        st.snap.version = update->version;
        st.snap.body = update->body;
        st.snap.phase = same && before == Phase::Error ? Phase::Error : Phase::Available;
        st.update = update;
    });

    // Reuse is optional: without a cache folder the check still succeeds and the phase stays as
    // set above.
    if (auto dir = cache_dir(s)) {
        if (auto package = earlier_package(*dir, *update)) {
            auto valid = verify_package(s, *package, update->signature);
            if (valid) {
                vl_core::log::info(kLogTarget, "[updater] 复用上次下载好的 {}：{}", update->version,
                                   package->string());
                std::uint64_t size = part_file_len(*package);
                write_state(updater, std::nullopt, [&](UpdaterState& st) {
                    st.snap.phase = Phase::Ready;
                    st.snap.downloaded = st.snap.total = size;
                    st.snap.speed = 0;
                    st.snap.error.reset();
                    st.snap.restored = true;
                    st.package_path = *package;
                });
                return s.snapshot();
            }
            vl_core::log::warn(kLogTarget, "[updater] 上次下载的更新包校验不过，丢弃：{}",
                               valid.error());
            // The phase is still the one set before the reuse attempt, so a download can follow
            // and starts from an empty partial file.
            clean_cache_dir(*dir);
        }
    }
    // start_download locks op_lock itself, so it has to be released before that call.
    op.unlock();
    if (auto_download) return start_download(updater);
    return s.snapshot();
}

}  // namespace velmora::services::updater_download
