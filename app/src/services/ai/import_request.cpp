/*
 * Asks the user through the UI to confirm a Markdown import and blocks the calling thread until
 * there is an answer, a close, a cancel or a timeout. request_import checks the arguments,
 * registers a channel under a new request id, emits the event and sleeps on the channel;
 * resolve_import and remove_pending_import find that channel by id and wake it. The import itself
 * does not run here: its outcome is only turned into text. Refusals before the wait are errors,
 * while every end of the wait is a successful text. The registry mutex and a channel mutex are
 * never held together.
 */
#include "services/ai/import_request.h"

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <memory>
#include <system_error>

#include "services/ai_import.h"
#include "util/strict_json.h"
#include "vl_core/text.h"

namespace velmora::services::ai_import {

namespace {

namespace sj = util::strict_json;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// One pending request's answer slot. `closed` is set when the request left
// the registry without an answer; `cancelled` by the turn's cancel wake-up,
// which runs under the cancel flag's own lock, so the waiter never takes that
// lock while holding this one.
struct Channel {
    // Writers set their field under this mutex, so the waiter cannot miss a change between
    // checking the fields and falling asleep.
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<ImportOutcome> outcome;  // GUARDED_BY(mutex)
    bool closed = false;                   // GUARDED_BY(mutex)
    bool cancelled = false;                // GUARDED_BY(mutex)
};

// An entry is present only while its request can still be answered. The transparent comparator
// lets find take a string_view without building a string.
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Channel>, std::less<>> pending;  // GUARDED_BY(mutex)
};

Registry& registry() {
    static Registry r;
    return r;
}

// Looks up and removes in one step under the lock, so of several callers with the same id only one
// gets the channel and the others get null.
std::shared_ptr<Channel> take_entry(std::string_view id) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.pending.find(id);
    if (it == r.pending.end()) return nullptr;
    auto channel = std::move(it->second);
    r.pending.erase(it);
    return channel;
}

void close_channel(const std::shared_ptr<Channel>& channel) {
    std::lock_guard lock(channel->mutex);
    channel->closed = true;
    channel->cv.notify_all();
}

class SteadyClock final : public ImportClock {
  public:
    TimePoint now() override { return std::chrono::steady_clock::now(); }
    void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                    TimePoint deadline) override {
        // Gives up the lock while it sleeps. It may also return early for no reason, so the caller
        // has to check its conditions again.
        cv.wait_until(lock, deadline);
    }
};

struct Args {
    std::string path;
    std::optional<std::int64_t> folder_id;
};

// The index handed to the callback follows the order of kFields, 0 for path and 1 for folder_id,
// so a reordered table needs the callback changed with it. Unknown fields are ignored.
sj::Result<Args> read_args(std::string_view text) {
    static constexpr sj::Field kFields[] = {{"path", true}, {"folder_id", false}};
    Args args;
    sj::Reader reader(text);
    TRY(sj::read_record_or_array(reader, "struct Args", kFields, sj::UnknownFields::Ignore,
                                 [&](std::size_t i) -> sj::Result<void> {
                                     if (i == 0)
                                         args.path = TRY(sj::read_string(reader));
                                     else
                                         args.folder_id =
                                             TRY(sj::read_optional(reader, sj::read_i64));
                                     return {};
                                 }));
    TRY(reader.finish());
    return args;
}

// Outer blanks go first, so that quotes around a pasted path are found at the ends; blanks inside
// the quotes stay. The result is a view into raw and must not outlive it.
std::string_view clean_path(std::string_view raw) {
    std::string_view path = vl_core::trim_white_space(raw);
    while (path.starts_with('"')) path.remove_prefix(1);
    while (path.ends_with('"')) path.remove_suffix(1);
    return path;
}

// The extension comes with its dot, which is dropped before comparing, so "README.MD" matches. A
// file named just ".md" has no extension for std::filesystem and is turned down.
bool is_markdown_file(const fs::path& path) {
    std::string ext = path.extension().string();
    if (ext.empty()) return false;
    ext = vl_core::ascii_lower(ext.substr(1));
    return ext == "md" || ext == "markdown";
}

// Wall-clock nanoseconds tell the requests of one conversation apart, and a clock before the epoch
// counts as 0. Two requests on the same clock tick get the same id, which the registration in
// request_import handles.
std::string request_id_for(std::int64_t conversation_id) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    return fmt::format("imp-{}-{}", conversation_id, nanos < 0 ? 0 : nanos);
}

AppError refusal(std::string text) {
    return AppError::custom(std::move(text));
}

}  // namespace

ImportClock& steady_import_clock() {
    static SteadyClock clock;
    return clock;
}

// Any status other than "done" and "cancelled" is reported as a failure. A "done" outcome can
// still carry errors for single files, which are listed after the counts.
std::string outcome_text(std::string_view path, const ImportOutcome& outcome) {
    if (outcome.status == "done") {
        std::string out =
            fmt::format("用户已确认导入 {}：新建 {} 篇，副本 {} 篇，跳过（已存在）{} 篇。", path,
                        outcome.imported, outcome.duplicated, outcome.skipped);
        if (!outcome.note_ids.empty()) {
            std::string ids;
            // Lists at most kListedNoteIds ids to bound the text; when there are more, the total
            // is added so the reader knows the list is partial.
            for (std::size_t i = 0; i < outcome.note_ids.size() && i < kListedNoteIds; ++i) {
                if (i > 0) ids += ", ";
                ids += std::to_string(outcome.note_ids[i]);
            }
            out += fmt::format("\n新笔记 id：{}", ids);
            if (outcome.note_ids.size() > kListedNoteIds) {
                out += fmt::format(" …（共 {} 篇，其余可按文件夹列出）", outcome.note_ids.size());
            }
        }
        if (!outcome.errors.empty()) {
            std::string joined;
            for (std::size_t i = 0; i < outcome.errors.size(); ++i) {
                if (i > 0) joined += "；";
                joined += outcome.errors[i];
            }
            out += fmt::format("\n{} 个文件导入失败：{}", outcome.errors.size(), joined);
        }
        out += "\n接下来可用 get_note / vl__* 工具读取并按用户规则整理这些笔记。";
        return out;
    }
    if (outcome.status == "cancelled")
        return "用户在预览窗里取消了导入。不要重复发起，请询问用户下一步。";
    return fmt::format("导入失败：{}。请把原因告诉用户。", outcome.message.value_or("未知错误"));
}

Result<std::string> request_import(state::AppState* state, state::EventSink* events,
                                   std::int64_t conversation_id, std::string_view args_json,
                                   const ai::CancelSignal& cancel, ImportClock& clock) {
    auto args = read_args(args_json);
    if (!args) {
        return std::unexpected(refusal(fmt::format(
            "参数 JSON 解析失败: {}；需要 {{\"path\": \"...\"}}", args.error().text())));
    }
    const std::string path(clean_path(args->path));
    if (path.empty()) return std::unexpected(refusal("path 不能为空"));
    // Has to come before the permission check, which dereferences state.
    if (state == nullptr) return std::unexpected(refusal("应用状态未就绪"));
    if (!is_ai_writable(*state)) {
        return std::unexpected(
            refusal("AI 写权限已关闭，不能发起导入。请让用户在 AI 问答页顶部打开「AI 写权限」，"
                    "或自己在笔记侧栏文件夹右键 →「导入 Markdown 文件夹…」"));
    }
    // The error_code overload reports failure without throwing. A missing path may come back with
    // no code set, so one is filled in below to give the message a reason.
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec || !fs::exists(status)) {
        if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return std::unexpected(
            refusal(fmt::format("路径不存在或无法访问: {}（{}）", path, ec.message())));
    }
    const bool is_dir = fs::is_directory(status);
    if (!is_dir && !is_markdown_file(fs::path(path))) {
        return std::unexpected(
            refusal(fmt::format("只支持文件夹或 .md 文件：{}。PDF / Word / TXT "
                                "请让用户用笔记侧栏右键菜单里对应的导入项",
                                path)));
    }

    // Registered before the event is sent, because resolve_import drops an answer whose id is not
    // in the registry, and the UI may answer at once.
    const std::string id = request_id_for(conversation_id);
    auto channel = std::make_shared<Channel>();
    {
        Registry& r = registry();
        std::shared_ptr<Channel> replaced;
        {
            std::lock_guard lock(r.mutex);
            auto& slot = r.pending[id];
            // Empty for a new id. If the id was already pending, the earlier waiter is closed once
            // the registry lock is released, and it ends as if its dialog had been closed.
            replaced = std::move(slot);
            slot = channel;
        }
        if (replaced) close_channel(replaced);
    }
    // Taken before the UI hears of the request, so that no step of the clock
    // after the event can be missed.
    const ImportClock::TimePoint deadline = clock.now() + kImportWait;

    // From registration on, an exit before the wait must take the entry out again, or it would
    // stay pending with nobody waiting.
    if (events == nullptr) {
        remove_pending_import(id);
        return std::unexpected(refusal("通知前端失败: 没有可接收事件的窗口"));
    }
    Json payload = Json::object();
    payload["requestId"] = id;
    payload["conversationId"] = conversation_id;
    payload["path"] = path;
    payload["isDir"] = is_dir;
    // Written as null when no folder was given, so the key is present in every request.
    payload["folderId"] = args->folder_id ? Json(*args->folder_id) : Json(nullptr);
    try {
        events->emit(kImportRequestEvent, payload);
    } catch (const std::exception& e) {
        remove_pending_import(id);
        return std::unexpected(refusal(fmt::format("通知前端失败: {}", e.what())));
    }

    // The callback holds its own reference to the channel, so the channel lives as long as the
    // subscription does.
    const std::uint64_t wake = cancel.subscribe([channel] {
        std::lock_guard lock(channel->mutex);
        channel->cancelled = true;
        channel->cv.notify_all();
    });
    enum class End { Answered, Closed, Cancelled, TimedOut } end;
    std::optional<ImportOutcome> outcome;
    {
        std::unique_lock lock(channel->mutex);
        // The order of the checks sets the priority: an answer that arrives together with a cancel
        // or the deadline still wins. Each wake-up, whatever its cause, runs through all of them
        // again.
        while (true) {
            if (channel->outcome) {
                outcome = std::move(channel->outcome);
                end = End::Answered;
                break;
            }
            if (channel->closed) {
                end = End::Closed;
                break;
            }
            if (channel->cancelled) {
                end = End::Cancelled;
                break;
            }
            if (clock.now() >= deadline) {
                end = End::TimedOut;
                break;
            }
            clock.wait_until(channel->cv, lock, deadline);
        }
    }
    // Called after the channel lock is released: the wake-up runs under the cancel flag's lock and
    // takes the channel's, so taking them here in the opposite order could deadlock.
    cancel.unsubscribe(wake);

    // An answered or closed request has already left the registry. After a cancel or a timeout the
    // entry may still be there and the UI still asking, so those two go through
    // close_import_request.
    switch (end) {
        case End::Answered:
            return outcome_text(path, *outcome);
        case End::Closed:
            return std::string("导入弹窗被关闭，导入未执行。");
        case End::Cancelled:
            close_import_request(events, id);
            return std::string("用户停止了本次对话，导入未执行。");
        case End::TimedOut:
            break;
    }
    close_import_request(events, id);
    return std::string("用户长时间没有确认导入，已放弃。不要重复发起，请询问用户是否还要导入。");
}

// Wakes a waiter, which then returns the text for a closed dialog. An id that is unknown or
// already taken does nothing, so repeated calls are harmless.
void remove_pending_import(std::string_view request_id) {
    if (auto channel = take_entry(request_id)) close_channel(channel);
}

void close_import_request(state::EventSink* events, std::string_view request_id) {
    // Removal comes first, so it happens even without an event sink, and once the UI hears of the
    // close the id no longer accepts an answer.
    remove_pending_import(request_id);
    if (events == nullptr) return;
    Json payload = Json::object();
    payload["requestId"] = request_id;
    try {
        events->emit(kImportRequestClosedEvent, payload);
    } catch (const std::exception&) {
        // The UI learns nothing more of a request it cannot be told about.
    }
}

// An answer for an id that is no longer pending, such as one given after the timeout, is dropped
// without an error.
void resolve_import(std::string_view request_id, ImportOutcome outcome) {
    auto channel = take_entry(request_id);
    if (!channel) return;
    std::lock_guard lock(channel->mutex);
    // The first ending stands: an outcome is not written over a closed channel or an earlier
    // outcome.
    if (channel->closed || channel->outcome) return;
    channel->outcome = std::move(outcome);
    channel->cv.notify_all();
}

// A snapshot: other threads may add or remove requests as soon as the lock is released.
std::size_t pending_import_count() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.pending.size();
}

}  // namespace velmora::services::ai_import
