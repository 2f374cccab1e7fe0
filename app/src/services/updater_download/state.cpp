// The updater's state and snapshot, its event, the download cache folder
// with meta.json, and the two small commands pause and cancel.
#include <fmt/format.h>

#include <system_error>

#include "services/updater_download/state_write.h"
#include "services/updater_download/updater.h"
#include "util/strict_json.h"
#include "vl_core/log.h"

namespace velmora::services::updater_download {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

// Presents the updater's state to the outside and lets the user pause or cancel a download.
// Snapshots are copied under state_lock and sent as JSON events. pause and cancel take op_lock
// first, which keeps them from overlapping with install, and take state_lock inside it. A running
// download is only signalled through control, so its phase changes later; in the Paused and Error
// phases cancel empties the cache folder and resets the state itself.
std::string_view phase_name(Phase phase) {
    switch (phase) {
        case Phase::Idle:
            return "idle";
        case Phase::Checking:
            return "checking";
        case Phase::Available:
            return "available";
        case Phase::Downloading:
            return "downloading";
        case Phase::Paused:
            return "paused";
        case Phase::Verifying:
            return "verifying";
        case Phase::Ready:
            return "ready";
        case Phase::Installing:
            return "installing";
        case Phase::Error:
            return "error";
    }
    return "idle";
}

namespace {

// An absent value becomes null, so the key is still present in the JSON.
OJson optional_text(const std::optional<std::string>& text) {
    return text ? OJson(*text) : OJson(nullptr);
}

}  // namespace

OJson UpdaterSnapshot::to_json() const {
    OJson list = OJson::array();
    for (const auto& f : failures)
        list.push_back(OJson{{"source", f.source}, {"reason", f.reason}});
    return OJson{{"phase", phase_name(phase)},
                 {"version", optional_text(version)},
                 {"body", optional_text(body)},
                 {"downloaded", downloaded},
                 {"total", total},
                 {"speed", speed},
                 {"source", optional_text(source)},
                 {"notice", optional_text(notice)},
                 {"error", optional_text(error)},
                 {"failures", std::move(list)},
                 {"restored", restored}};
}

// Clears what belongs to one download attempt. The version and body stay, because the update is
// still on offer.
void reset_to_available(UpdaterSnapshot& s) {
    s.phase = Phase::Available;
    s.downloaded = s.total = s.speed = 0;
    s.source.reset();
    s.notice.reset();
    s.error.reset();
    s.failures.clear();
}

UpdaterSnapshot UpdaterState::snapshot() const {
    std::lock_guard lock(state_lock);
    return snap;
}

std::vector<Mirror> default_mirrors() {
    return {{"R2", "https://pub-7d1f0c3a9b2e4c58.r2.dev/velmora/releases"},
            {"GitHub", "https://github.com/orvane/velmora-release/releases/download"}};
}

void emit_state(const Updater& updater, const UpdaterSnapshot& snapshot) {
    if (!updater.events) return;
    // Building the JSON is inside the try as well, so a failing event can't break the state change
    // that caused it.
    try {
        updater.events->emit(kStateEvent, snapshot.to_json());
    } catch (const std::exception& e) {
        // The state has changed all the same; the next updater_state shows it.
        vl_core::log::debug(kLogTarget, "[updater] 状态事件发送失败：{}", e.what());
    }
}

// ---- the cache folder --------------------------------------------------------------

std::expected<fs::path, std::string> cache_dir(const UpdaterState& state) {
    if (!state.config.app_cache_dir)
        return std::unexpected(std::string("找不到缓存目录：没有可用的缓存目录"));
    auto base = state.config.app_cache_dir();
    if (!base) return std::unexpected(fmt::format("找不到缓存目录：{}", base.error()));
    // Only the path is formed; the folder isn't created here.
    return *base / "updates";
}

// Best effort: a folder that can't be opened, or a file that can't be removed, is passed over
// silently.
void clean_cache_dir(const fs::path& folder, std::span<const fs::path> keep) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return;
    for (; it != end; it.increment(ec)) {
        if (ec) return;
        std::error_code type_ec;
        // is_regular_file follows links, so links need their own test. Subfolders and links are
        // left alone.
        if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
        bool kept = false;
        // Paths are compared as written, so entries in keep must be built from the same folder
        // path.
        for (const auto& k : keep) kept = kept || it->path() == k;
        if (kept) continue;
        std::error_code rm_ec;
        fs::remove(it->path(), rm_ec);
    }
}

std::string PackageMeta::to_json_text() const {
    return OJson{{"version", version}, {"signature", signature}, {"file", file}}.dump();
}

std::optional<PackageMeta> PackageMeta::parse(std::string_view text) {
    namespace sj = util::strict_json;
    // The callback below picks its target by index in this table, so reordering the fields means
    // changing both.
    static constexpr sj::Field kFields[] = {{"version", true}, {"signature", true}, {"file", true}};
    PackageMeta meta;
    sj::Reader reader(text);
    auto read = sj::read_record(
        reader, "struct PackageMeta", kFields, [&](std::size_t i) -> sj::Result<void> {
            auto value = sj::read_string(reader);
            if (!value) return std::unexpected(value.error());
            (i == 0 ? meta.version : i == 1 ? meta.signature : meta.file) = std::move(*value);
            return {};
        });
    // A failure in the record or in finish() gives nullopt, so a partly filled meta never gets
    // out.
    if (!read || !reader.finish()) return std::nullopt;
    return meta;
}

// ---- pause and cancel ----------------------------------------------------------------

UpdaterSnapshot pause(const Updater& updater) {
    UpdaterState& s = *updater.state;
    std::lock_guard op(s.op_lock);
    std::lock_guard lock(s.state_lock);
    // The task notices the signal within half a second and reports "paused".
    if (s.snap.phase == Phase::Downloading) s.control->exchange(kPause);
    // state_lock is already held, so snap is copied directly instead of through snapshot(), which
    // locks it again. The copy still says Downloading right after the signal.
    return s.snap;
}

UpdaterSnapshot cancel(const Updater& updater) {
    UpdaterState& s = *updater.state;
    std::lock_guard op(s.op_lock);
    Phase phase = s.snapshot().phase;
    if (phase == Phase::Downloading) {
        std::lock_guard lock(s.state_lock);
        // The task empties the cache folder and reports "available" itself.
        s.control->exchange(kCancel);
    } else if (phase == Phase::Paused || phase == Phase::Error) {
        // No download is left to clean up in these phases. If the folder can't be found, the state
        // is reset all the same.
        if (auto dir = cache_dir(s)) {
            // Held only while files are removed, and released before the state is written.
            std::lock_guard files(s.cache_lock);
            clean_cache_dir(*dir);
        }
        write_state(updater, std::nullopt, [](UpdaterState& st) { reset_to_available(st.snap); });
    }
    // Phases not handled above come back unchanged; a package that is Ready, for example, isn't
    // discarded by cancel.
    return s.snapshot();
}

}  // namespace velmora::services::updater_download
