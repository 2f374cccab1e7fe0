// The updater: finds a newer release through the shell's update facility,
// downloads its package in the background (resuming a partial file, trying
// several download sources in turn), checks its minisign signature and hands
// the verified package to the desktop. One UpdaterState per process holds all
// the UI and the tray see of it; every change goes to the pages as the event
// "updater://state" with the whole snapshot as payload.
//
// Locks, always taken in this order and never the state lock while waiting
// for anything: `op_lock` (every command but updater_state, for its whole
// run), `cache_lock` (the files of the download cache folder; the download
// task holds it for its whole run), `state_lock` (short reads and writes).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "state/events.h"

namespace velmora::services::updater_download {

inline constexpr const char* kLogTarget = "velmora_lib::services::updater_download";
inline constexpr const char* kStateEvent = "updater://state";

// ---- the snapshot ------------------------------------------------------------------

enum class Phase {
    Idle,
    Checking,
    Available,
    Downloading,
    Paused,
    Verifying,
    Ready,
    Installing,
    Error
};

// The phase as the UI and the tray read it ("idle", "downloading", ...).
std::string_view phase_name(Phase phase);

// A download source given up, with the text of the failure that ended it.
struct SourceFailure {
    std::string source;
    std::string reason;
    bool operator==(const SourceFailure&) const = default;
};

struct UpdaterSnapshot {
    Phase phase = Phase::Idle;
    std::optional<std::string> version;
    std::optional<std::string> body;
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;  // 0: unknown
    std::uint64_t speed = 0;  // bytes per second
    std::optional<std::string> source;
    std::optional<std::string> notice;
    std::optional<std::string> error;
    std::vector<SourceFailure> failures;
    bool restored = false;

    // All eleven keys in their fixed order; absent values as null.
    nlohmann::ordered_json to_json() const;
};

// Phase "available", counters 0, source, notice and error absent, failures
// emptied; version, body and restored stay.
void reset_to_available(UpdaterSnapshot& snapshot);

// ---- the release and the facility --------------------------------------------------

// What the update facility reports of a newer release.
struct UpdateDescriptor {
    std::string version;
    std::optional<std::string> body;  // release notes
    std::string download_url;         // the package for this platform
    std::string signature;            // base64 of a complete minisign signature file
};

// One configured check: asks the update endpoints whether a newer release
// exists. None: there is none.
class UpdateChecker {
  public:
    virtual ~UpdateChecker() = default;
    virtual std::expected<std::optional<UpdateDescriptor>, std::string> check() = 0;
};

// The shell's update facility: builds checkers, and installs a release from
// its verified package file.
class UpdateFacility {
  public:
    virtual ~UpdateFacility() = default;
    virtual std::expected<std::unique_ptr<UpdateChecker>, std::string> build(
        std::chrono::milliseconds request_timeout) = 0;
    virtual std::expected<void, std::string> install(const UpdateDescriptor& update,
                                                     const std::filesystem::path& package) = 0;
};

// ---- configuration -----------------------------------------------------------------

// A built-in mirror: its label and the base URL the version folder goes under.
struct Mirror {
    std::string label;
    std::string base_url;
};

// The fixed times of the updater; tests shorten them.
struct UpdaterTimings {
    std::chrono::milliseconds check_timeout{20'000};
    std::chrono::milliseconds connect_timeout{15'000};
    std::chrono::milliseconds stall{30'000};        // no body data for this long ends an attempt
    std::chrono::milliseconds retry_wait{2'000};    // between two attempts on one source
    std::chrono::milliseconds control_poll{500};    // the control byte while waiting for data
    std::chrono::milliseconds retry_poll{200};      // the control byte during retry_wait
    std::chrono::milliseconds progress_every{250};  // the most frequent progress event
};

struct UpdaterConfig {
    // The application's per-user cache folder (the download cache is its
    // "updates" folder); the failure text when it cannot be determined.
    std::function<std::expected<std::filesystem::path, std::string>()> app_cache_dir;
    std::shared_ptr<UpdateFacility> facility;
    // The `pubkey` entry of the configuration; none when it is missing.
    std::optional<std::string> pubkey;
    std::vector<Mirror> mirrors;  // in the order they are tried
    // A host that ends with this domain is labelled "R2".
    std::string r2_domain;
    UpdaterTimings timings;
    // A package larger than this is refused while it downloads.
    std::uint64_t max_package_bytes = std::uint64_t{4} << 30;
};

// The settings of the program's own release channel: its two mirrors and
// the public bucket domain.
std::vector<Mirror> default_mirrors();
inline constexpr const char* kDefaultR2Domain = ".r2.dev";

// ---- the state ---------------------------------------------------------------------

struct UpdaterState {
    explicit UpdaterState(UpdaterConfig c) : config(std::move(c)) {}

    // A copy of the snapshot, taken under the state lock.
    UpdaterSnapshot snapshot() const;

    const UpdaterConfig config;

    std::mutex op_lock;
    std::mutex cache_lock;
    mutable std::mutex state_lock;
    // Notified after every write of the state (waits for a download's end).
    std::condition_variable changed;

    UpdaterSnapshot snap;                               // GUARDED_BY(state_lock)
    std::optional<std::filesystem::path> package_path;  // GUARDED_BY(state_lock)
    // 0 run, 1 pause, 2 cancel; a fresh one per download start.
    std::shared_ptr<std::atomic<std::uint8_t>> control =  // GUARDED_BY(state_lock)
        std::make_shared<std::atomic<std::uint8_t>>(0);
    std::shared_ptr<const UpdateDescriptor> update;  // GUARDED_BY(state_lock)
    std::uint64_t generation = 0;                    // GUARDED_BY(state_lock)
};

inline constexpr std::uint8_t kRun = 0;
inline constexpr std::uint8_t kPause = 1;
inline constexpr std::uint8_t kCancel = 2;

// The state and where its events go; what every operation works on.
struct Updater {
    std::shared_ptr<UpdaterState> state;
    state::EventSink* events = nullptr;  // none: events are dropped
};

// Sends "updater://state" with the snapshot; called after the state lock is released.
void emit_state(const Updater& updater, const UpdaterSnapshot& snapshot);

// ---- the download cache folder -----------------------------------------------------

// "updates" in the application's cache folder, or "找不到缓存目录：{}". Not created here.
std::expected<std::filesystem::path, std::string> cache_dir(const UpdaterState& state);

// Deletes every regular file directly in `folder` that is none of `keep`;
// sub-folders stay, and every error is skipped.
void clean_cache_dir(const std::filesystem::path& folder,
                     std::span<const std::filesystem::path> keep = {});

// The content of meta.json beside a verified package.
struct PackageMeta {
    std::string version;
    std::string signature;
    std::string file;

    std::string to_json_text() const;  // compact, keys in this order
    // None for anything but an object with these three string keys, each once
    // (further keys are ignored).
    static std::optional<PackageMeta> parse(std::string_view text);
};

inline constexpr const char* kMetaFileName = "meta.json";

// ---- commands ----------------------------------------------------------------------

UpdaterSnapshot pause(const Updater& updater);
UpdaterSnapshot cancel(const Updater& updater);
std::expected<UpdaterSnapshot, std::string> check(const Updater& updater, bool auto_download);
// Starts the download task (its own thread); "还没有检查到新版本" without a known update.
std::expected<UpdaterSnapshot, std::string> start_download(const Updater& updater);
std::expected<void, std::string> install(const Updater& updater);

// ---- pieces of the download, pure ------------------------------------------------

struct DownloadSource {
    std::string label;
    std::string url;
    bool operator==(const DownloadSource&) const = default;
};

// The file name a download URL gives its package ("update.bin" when none).
std::string package_file_name(std::string_view url);
// "R2", "GitHub", "Gitee" or the host part of the URL.
std::string source_label(std::string_view url, std::string_view r2_domain);
// The download URL itself, then each mirror under the URL's version folder.
std::vector<DownloadSource> source_list(const UpdateDescriptor& update,
                                        std::span<const Mirror> mirrors,
                                        std::string_view r2_domain);
// The bytes in MB with one decimal: "10.0 MB".
std::string format_mb(std::uint64_t bytes);
// The length of a file; 0 when it is missing or unreadable.
std::uint64_t part_file_len(const std::filesystem::path& path);

// The speed over about the last 3 s of (time, bytes received) samples.
class SpeedWindow {
  public:
    using Clock = std::chrono::steady_clock;
    void clear() { samples_.clear(); }
    void add(Clock::time_point at, std::uint64_t bytes);
    std::uint64_t speed() const;  // bytes per second; 0 below 0.2 s of samples

  private:
    std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
};

// ---- signatures ----------------------------------------------------------------------

// The `pubkey` of the configuration, or "配置里缺少更新签名公钥".
std::expected<std::string, std::string> updater_pubkey(const UpdaterState& state);

// Verifies the package file against the signature text with the configured
// key; the file is streamed for prehashed signatures and read whole for the
// legacy form. Neither the state nor the file is changed.
std::expected<void, std::string> verify_package(const UpdaterState& state,
                                                const std::filesystem::path& package,
                                                std::string_view signature);

}  // namespace velmora::services::updater_download
