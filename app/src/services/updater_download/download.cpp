// updater_start and the download task: the source list, attempts with
// resume, retries and source switches, progress and speed, pause and
// cancel, then the signature check and the move to the final name.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "services/http/client.h"
#include "services/updater_download/state_write.h"
#include "services/updater_download/updater.h"
#include "util/file_write.h"
#include "util/private_files.h"
#include "vl_core/log.h"

namespace velmora::services::updater_download {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Decides what run does next. Success goes on to finish and Stopped to stop; Unavailable moves to
// the next source at once; Fatal ends the download without trying other sources; Transient repeats
// the same source until three attempts in a row bring nothing new.
enum class Outcome { Success, Stopped, Unavailable, Fatal, Transient };

struct Attempt {
    Outcome outcome = Outcome::Transient;
    std::string text;
    // True when the partial file ended up longer than it was when the attempt began; this sets the
    // retry count back to zero.
    bool progress = false;
};

// What a partial file belongs to, kept beside it: a partial file of another
// release under the same package name must not be resumed.
std::string part_owner_text(const UpdateDescriptor& update) {
    // The text is compared as a whole with the stored one, so a change in either the version or
    // the address makes the partial file start over.
    return nlohmann::ordered_json{{"version", update.version}, {"url", update.download_url}}.dump();
}

// One run of the download on its own thread. It holds its own updater, descriptor and control
// flag, so it does not depend on the caller of start_download still being there, and every state
// write carries the generation it was started with.
class Download {
  public:
    Download(Updater updater, std::shared_ptr<const UpdateDescriptor> update,
             std::shared_ptr<std::atomic<std::uint8_t>> control, std::uint64_t generation)
        : u_(std::move(updater)),
          update_(std::move(update)),
          control_(std::move(control)),
          generation_(generation),
          tm_(u_.state->config.timings) {}

    void run();

  private:
    friend class AttemptReceiver;

    template <class F>
    void write(F&& change) {
        write_state(u_, generation_, std::forward<F>(change));
    }
    std::uint8_t signal() const { return control_->load(); }

    void fail(const std::string& text, const std::vector<SourceFailure>& failures);
    void stop(std::uint8_t value);
    Attempt attempt(const DownloadSource& source);
    // Waits between two attempts; false when a pause or cancel came meanwhile.
    bool wait_before_retry();
    void finish(const std::vector<SourceFailure>& failures);

    // Must stay ahead of tm_, which is bound through u_.state: members are initialised in the
    // order of their declaration.
    Updater u_;
    std::shared_ptr<const UpdateDescriptor> update_;
    std::shared_ptr<std::atomic<std::uint8_t>> control_;
    std::uint64_t generation_;
    const UpdaterTimings& tm_;
    fs::path dir_, part_, final_, owner_;
    std::string name_;
};

// One attempt's receiver: writes the body to the partial file as it comes.
// The partial package, continued or begun afresh; the owner's alone like
// everything in the program's cache folder. Null with errno on failure.
std::FILE* open_part(const fs::path& part, bool append) {
    // Appending continues the kept bytes after a 206 answer. Truncating drops them after a 200,
    // where the body starts again at byte 0.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    const int fd = ::open(part.c_str(), flags, util::kPrivateFileMode);
    if (fd < 0) return nullptr;
    std::FILE* file = ::fdopen(fd, append ? "ab" : "wb");
    if (file == nullptr) {
        // close can overwrite errno, and the caller builds its message from it.
        const int err = errno;
        ::close(fd);
        errno = err;
    }
    return file;
}

// The client calls on_answer, on_chunk and on_wait during the transfer, and a false from any of
// them ends it. Where the receiver itself has the reason, it is left in result_; a refused status
// leaves result_ empty. conclude then turns result_, the status and the byte counts into one
// Attempt.
class AttemptReceiver : public http::BodyReceiver {
  public:
    AttemptReceiver(Download& d, std::uint64_t offset)
        : d_(d), offset_(offset), started_(Clock::now()), last_data_(started_) {}
    // Closes the file when attempt returns without calling conclude; after conclude there is
    // nothing left to close.
    ~AttemptReceiver() override { close(); }

    bool on_answer(long status, std::optional<std::uint64_t> length) override {
        // Stored before any return, because conclude judges a refused answer by it.
        status_ = status;
        if (!keep_going()) return false;                   // before the partial file is touched
        if (status != 200 && status != 206) return false;  // judged by the status
        answered_ = true;
        // A server may ignore the Range header and answer 200 with the whole package, so only a
        // 206 counts from the offset.
        start_ = status == 206 ? offset_ : 0;
        // The length covers this body only: resuming at 400 with a length of 600 expects 1000 in
        // total. 0 means the server gave no length.
        expected_ = length ? *length + start_ : 0;
        received_ = start_;
        const std::uint64_t cap = d_.u_.state->config.max_package_bytes;
        // Refused before the file is opened, so the bytes kept so far are not truncated.
        if (expected_ > cap) return fatal(too_large());
        file_ = open_part(d_.part_, status == 206);
        if (!file_) return fatal(fmt::format("无法写入更新包：{}", std::strerror(errno)));
        d_.write([&](UpdaterState& s) {
            s.snap.downloaded = start_;
            s.snap.total = expected_;
        });
        auto now = Clock::now();
        speed_.clear();
        // The window starts at the resumed position; otherwise the bytes kept from before would
        // show up as a burst of speed.
        speed_.add(now, start_);
        last_emit_ = last_data_ = now;
        return keep_going();
    }

    bool on_chunk(std::string_view bytes) override {
        if (!keep_going()) return false;
        if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
            return fatal(fmt::format("写入更新包失败（磁盘空间不足？）：{}", std::strerror(errno)));
        received_ += bytes.size();
        // Needed besides the check in on_answer, since a body without a stated length passes that
        // one with an expected size of 0.
        if (received_ > d_.u_.state->config.max_package_bytes) return fatal(too_large());
        auto now = Clock::now();
        last_data_ = now;
        speed_.add(now, received_);
        // Limits how often the shared state is written; the byte count itself is kept for each
        // chunk.
        if (now - last_emit_ >= d_.tm_.progress_every) {
            last_emit_ = now;
            std::uint64_t speed = speed_.speed();
            d_.write([&](UpdaterState& s) {
                s.snap.downloaded = received_;
                s.snap.speed = speed;
            });
        }
        return true;
    }

    bool on_wait() override {
        if (!keep_going()) return false;
        // Also before the answer: a server that takes the request and never
        // answers would otherwise hold the download for ever.
        if (Clock::now() - last_data_ >= d_.tm_.stall) {
            result_ = Attempt{
                Outcome::Transient,
                fmt::format(
                    "超过 {} 秒没收到数据",
                    std::chrono::duration_cast<std::chrono::seconds>(d_.tm_.stall).count())};
            return false;
        }
        return true;
    }

    // The attempt's outcome once the transfer has ended.
    Attempt conclude(const std::expected<http::StreamEnd, http::HttpError>& end) {
        // Closed first, so that buffered bytes are in the file before its length is measured.
        bool flushed = close();
        // Measured against the old offset: growing from 400 to 700 is progress, but a 200 answer
        // that began again at 0 and broke off at 300 is not.
        bool progress = part_file_len(d_.part_) > offset_;
        // A reason noted by a callback goes before the client's own report, which would not tell a
        // pause from a stall.
        if (result_) {
            result_->progress = progress;
            return *result_;
        }
        if (!end) {
            if (!answered_ && status_ == 0)
                return {Outcome::Transient,
                        fmt::format("连接失败：{}", http::describe_network_error(end.error()))};
            return {Outcome::Transient, http::describe_network_error(end.error()), progress};
        }
        if (!answered_) {
            // The server has nothing from our offset on, so the partial file does not fit its
            // package. With the file gone, the next attempt sends no Range header.
            if (status_ == 416) {
                std::error_code ec;
                fs::remove(d_.part_, ec);
                return {Outcome::Transient, "本地断点和服务器文件对不上，已清掉重下"};
            }
            // These are not expected to change within a few retries, so the source is given up at
            // once; a 503, say, is tried again.
            if (status_ == 403 || status_ == 404 || status_ == 410)
                return {Outcome::Unavailable, fmt::format("HTTP {}", status_)};
            return {Outcome::Transient, fmt::format("HTTP {}", status_)};
        }
        if (!flushed)
            return {Outcome::Fatal,
                    fmt::format("写入更新包失败（磁盘空间不足？）：{}", std::strerror(errno))};
        // Without a stated length the end of the body counts as complete, and the signature check
        // in finish decides. With 1000 expected and 700 received the attempt is transient, and the
        // next one resumes at 700.
        if (expected_ == 0 || expected_ == received_) {
            d_.write([&](UpdaterState& s) { s.snap.downloaded = s.snap.total = received_; });
            return {Outcome::Success, {}};
        }
        return {Outcome::Transient, fmt::format("下载不完整（{} / {} 字节）", received_, expected_),
                progress};
    }

  private:
    bool keep_going() {
        if (d_.signal() == kRun) return true;
        result_ = Attempt{Outcome::Stopped, {}};
        return false;
    }
    bool fatal(std::string text) {
        result_ = Attempt{Outcome::Fatal, std::move(text)};
        return false;
    }
    std::string too_large() const {
        return fmt::format("更新包超过 {} 的上限",
                           format_mb(d_.u_.state->config.max_package_bytes));
    }
    // False when the buffered bytes could not reach the file.
    bool close() {
        if (!file_) return true;
        bool ok = std::fflush(file_) == 0;
        // fclose stands before ok in the condition so that it runs even after a failed flush and
        // the descriptor is released.
        ok = std::fclose(file_) == 0 && ok;
        file_ = nullptr;
        return ok;
    }

    Download& d_;
    std::uint64_t offset_;
    Clock::time_point started_, last_data_, last_emit_;
    long status_ = 0;
    bool answered_ = false;
    std::uint64_t start_ = 0, expected_ = 0, received_ = 0;
    std::FILE* file_ = nullptr;
    SpeedWindow speed_;
    std::optional<Attempt> result_;
};

// Leaves the files and the downloaded count alone, so a later start can resume from the partial
// file.
void Download::fail(const std::string& text, const std::vector<SourceFailure>& failures) {
    vl_core::log::warn(kLogTarget, "[updater] 下载失败：{}", text);
    write([&](UpdaterState& s) {
        s.snap.phase = Phase::Error;
        s.snap.speed = 0;
        s.snap.notice.reset();
        s.snap.error = text;
        s.snap.failures = failures;
    });
}

// A cancel empties the cache folder and returns to Available. Any other value is treated as a
// pause, which keeps the partial file and its owner text for the next start.
void Download::stop(std::uint8_t value) {
    if (value == kCancel) {
        clean_cache_dir(dir_);
        write([](UpdaterState& s) { reset_to_available(s.snap); });
    } else {
        write([](UpdaterState& s) {
            s.snap.phase = Phase::Paused;
            s.snap.speed = 0;
        });
    }
}

Attempt Download::attempt(const DownloadSource& source) {
    // Read from the disk for every attempt, so a retry or a new source continues wherever the last
    // one really stopped. With 1000 bytes kept the request asks for "bytes=1000-"; with none it
    // asks for the whole package.
    std::uint64_t offset = part_file_len(part_);
    http::ClientSettings settings;
    settings.connect_timeout = tm_.connect_timeout;
    const http::HttpClient client(http::install_proxy_rule(settings));
    http::HttpRequest request;
    request.url = source.url;
    request.headers.push_back({"Accept", "application/octet-stream"});
    if (offset > 0) request.headers.push_back({"Range", fmt::format("bytes={}-", offset)});
    AttemptReceiver receiver(*this, offset);
    auto end = client.stream(std::move(request), receiver, tm_.control_poll);
    // The request itself could not be made, so it is not treated as an interruption worth
    // retrying.
    if (!end && end.error().kind == http::HttpErrorKind::BadRequest)
        return {Outcome::Fatal, fmt::format("创建下载客户端失败：{}", end.error().message)};
    return receiver.conclude(end);
}

bool Download::wait_before_retry() {
    auto until = Clock::now() + tm_.retry_wait;
    while (Clock::now() < until) {
        if (signal() != kRun) return false;
        // Sleeps in slices no longer than retry_poll, so a pause or cancel is noticed within about
        // one slice rather than after the full wait.
        auto left = until - Clock::now();
        std::this_thread::sleep_for(std::min<Clock::duration>(left, tm_.retry_poll));
    }
    return signal() == kRun;
}

void Download::run() {
    UpdaterState& s = *u_.state;
    // Held until the run ends. A task that has just reported Paused may still be returning when
    // the next one starts, and the two must not work on the same files.
    std::lock_guard files(s.cache_lock);
    auto dir = cache_dir(s);
    if (!dir) return fail(fmt::format("无法创建更新包缓存目录：{}", dir.error()), {});
    std::error_code ec;
    util::create_private_dirs(*dir, ec);
    if (ec) return fail(fmt::format("无法创建更新包缓存目录：{}", ec.message()), {});
    dir_ = *dir;
    name_ = package_file_name(update_->download_url);
    part_ = dir_ / fmt::format("{}.part", name_);
    final_ = dir_ / name_;
    owner_ = dir_ / fmt::format("{}.part.json", name_);
    const fs::path keep[] = {part_, owner_};
    // Everything but the partial file and its owner text goes, including an earlier finished
    // package and its description.
    clean_cache_dir(dir_, keep);
    // A partial file of another release (or of unknown origin) starts over.
    auto owner = util::read_file_at_most(owner_, 64 * 1024);
    std::string wanted = part_owner_text(*update_);
    if (!owner || !*owner || **owner != wanted) {
        // The owner text is stored before any byte of the body, so a partial file can be matched
        // on the next run. If storing it fails, that run finds no match and merely starts over.
        fs::remove(part_, ec);
        (void)util::replace_file(owner_, wanted);
    }

    auto sources = source_list(*update_, s.config.mirrors, s.config.r2_domain);
    std::optional<std::string> previous;
    std::vector<SourceFailure> failures;
    // All sources write to the same partial file, so a switch keeps what has arrived. The
    // signature check in finish covers the file as a whole, whichever sources its parts came from.
    for (const auto& source : sources) {
        std::uint64_t kept = part_file_len(part_);
        write([&](UpdaterState& st) {
            st.snap.source = source.label;
            if (previous)
                st.snap.notice = fmt::format("{} 连接中断，已切换到 {} 继续下载（已保留 {}）",
                                             *previous, source.label, format_mb(kept));
        });
        int retries = 0;
        bool next_source = false;
        while (!next_source) {
            Attempt a = attempt(source);
            switch (a.outcome) {
                case Outcome::Success:
                    return finish(failures);
                case Outcome::Stopped:
                    // Read again here, so a cancel that follows a pause before this point is the
                    // one obeyed.
                    return stop(signal());
                case Outcome::Fatal:
                    return fail(a.text, failures);
                case Outcome::Unavailable:
                    vl_core::log::warn(kLogTarget, "[updater] {} 不可用：{}", source.label, a.text);
                    failures.push_back({source.label, a.text});
                    previous = source.label;
                    next_source = true;
                    break;
                case Outcome::Transient:
                    vl_core::log::warn(kLogTarget, "[updater] {} 下载中断：{}", source.label,
                                       a.text);
                    // Only fruitless attempts in a row count: two failures, one with progress and
                    // another failure give 1, 2, 0, 1. A slow but advancing source is therefore
                    // never given up for its interruptions.
                    retries = a.progress ? 0 : retries + 1;
                    // Tested before the wait, so the switch to the next source follows the third
                    // failure without delay.
                    if (retries >= 3) {
                        failures.push_back({source.label, a.text});
                        previous = source.label;
                        next_source = true;
                    } else if (!wait_before_retry()) {
                        return stop(signal());
                    }
                    break;
            }
        }
    }
    // Reached when every source has been given up, or when the list was empty.
    fail("所有下载源都失败了", failures);
}

void Download::finish(const std::vector<SourceFailure>& failures) {
    write([](UpdaterState& s) {
        s.snap.phase = Phase::Verifying;
        s.snap.speed = 0;
    });
    // Verified under the partial name, so this run gives the final name only to a package that has
    // passed.
    auto valid = verify_package(*u_.state, part_, update_->signature);
    std::error_code ec;
    if (!valid) {
        // Its bytes are wrong somewhere unknown, so resuming from it could not help; the next
        // start downloads from the beginning.
        fs::remove(part_, ec);
        write([](UpdaterState& s) { s.snap.downloaded = s.snap.total = 0; });
        return fail(fmt::format("更新包签名校验失败，已删除，请重新下载：{}", valid.error()),
                    failures);
    }
    fs::rename(part_, final_, ec);
    if (ec) return fail(fmt::format("保存更新包失败：{}", ec.message()), failures);
    fs::remove(owner_, ec);
    // Written after the rename, so it does not name a file that is not there yet. check needs this
    // description to reuse the package; if writing it fails, the package is still ready in this
    // session.
    PackageMeta meta{update_->version, update_->signature, name_};
    (void)util::replace_file(dir_ / kMetaFileName, meta.to_json_text());
    std::uint64_t size = part_file_len(final_);
    vl_core::log::info(kLogTarget, "[updater] {} 下载完成并已验签（{}）", update_->version,
                       format_mb(size));
    // The path is set in the same change as the phase, so that Ready goes together with the
    // package it refers to.
    write([&](UpdaterState& s) {
        s.snap.phase = Phase::Ready;
        s.snap.downloaded = s.snap.total = size;
        s.snap.speed = 0;
        s.snap.notice.reset();
        s.package_path = final_;
    });
}

}  // namespace

// Starts from Available, and also resumes from Paused or Error. While a download is active or
// finished it only returns the current snapshot, so a second call starts no second task.
std::expected<UpdaterSnapshot, std::string> start_download(const Updater& updater) {
    UpdaterState& s = *updater.state;
    std::lock_guard op(s.op_lock);
    std::uint64_t generation = 0;
    std::shared_ptr<std::atomic<std::uint8_t>> control;
    std::shared_ptr<const UpdateDescriptor> update;
    {
        std::lock_guard lock(s.state_lock);
        Phase p = s.snap.phase;
        if (p == Phase::Downloading || p == Phase::Verifying || p == Phase::Ready ||
            p == Phase::Installing)
            return s.snap;
        if (!s.update) return std::unexpected(std::string("还没有检查到新版本"));
        // A new number and a new control flag for every start: writes of an earlier task carry the
        // old number, and a signal meant for that task does not reach this one.
        generation = ++s.generation;
        s.control = std::make_shared<std::atomic<std::uint8_t>>(kRun);
        control = s.control;
        update = s.update;
    }
    // Done before the thread exists, so it cannot overwrite anything the task reports. The
    // downloaded count is left as it was, since the partial file may be resumed.
    write_state(updater, generation, [](UpdaterState& st) {
        st.snap.phase = Phase::Downloading;
        st.snap.speed = 0;
        st.snap.error.reset();
        st.snap.notice.reset();
        st.snap.failures.clear();
        st.snap.restored = false;
    });
    // The thread is never joined; its lambda owns the task object, which lives until run returns.
    std::thread([task = std::make_shared<Download>(updater, update, control, generation)] {
        task->run();
    }).detach();
    return s.snapshot();
}

}  // namespace velmora::services::updater_download
