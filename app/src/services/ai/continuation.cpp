// Continuation of cut answers and the references of an answer.
#include "services/ai/continuation.h"

#include <fmt/format.h>

#include <algorithm>

#include "services/ai/chat_stream.h"
#include "services/citations.h"
#include "vl_core/log.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::services::ai {

namespace {

constexpr const char* kLogTarget = "velmora_lib::services::ai";
constexpr const char* kCitationsTarget = "velmora_lib::services::citations";

constexpr std::string_view kContinueInstruction =
    "上一条回答因长度限制被截断。请从断点处直接接着写，不要重复已经写过的内容，不要加开场白或总结"
    "。";
constexpr std::string_view kCodeBlockAddition =
    "你正写到一个代码块中间，直接续写代码，不要重新输出 ```。";

// Counts runs without overlap: four backticks in a row count once, six count twice. The caller
// only uses whether the result is odd.
std::size_t fence_runs(std::string_view text) {
    std::size_t n = 0;
    for (auto p = text.find("```"); p != std::string_view::npos; p = text.find("```", p + 3)) ++n;
    return n;
}

// The list text of the answer's refs comment; none when its last comment
// is no refs comment.
std::optional<std::string_view> reported_list(std::string_view answer) {
    // The returned view points into the answer. As a trace, "<!-- refs: [1, 3] -->" loses its
    // four-character opener, then "refs" and the colon, then everything from "-->" on, and comes
    // out as "1, 3".
    const auto pos = citations::find_refs_comment(answer);
    if (!pos) return std::nullopt;
    std::string_view rest = answer.substr(*pos + 4);
    rest = vl_core::trim_white_space_start(rest);
    if (!rest.starts_with("refs")) return std::nullopt;
    rest = vl_core::trim_white_space_start(rest.substr(4));
    if (!rest.starts_with(':')) return std::nullopt;
    rest = vl_core::trim_white_space_start(rest.substr(1));
    // A comment without its "-->", as a cut or stopped answer can leave it, is read to the end of
    // the text.
    if (auto close = rest.find("-->"); close != std::string_view::npos)
        rest = rest.substr(0, close);
    // Blanks go before the brackets, since a blank after "]" would keep ends_with from matching.
    // An empty pair of brackets yields an empty list, which callers must tell apart from no list.
    rest = vl_core::trim_white_space(rest);
    while (rest.starts_with('[')) rest.remove_prefix(1);
    while (rest.ends_with(']')) rest.remove_suffix(1);
    return rest;
}

}  // namespace

bool should_auto_continue(std::uint32_t count, std::string_view latest) {
    // Counts 0, 1 and 2 pass, so the third continuation is the last.
    if (count > 2) return false;
    return !vl_core::trim_white_space(latest).empty();
}

std::string truncation_notice(std::uint32_t count) {
    // In continue_cut_answer a count of zero means the first reply was cut while still blank, so
    // there was nothing to continue from.
    if (count == 0) {
        return "\n\n> ⚠️ 回答达到长度上限被截断。到「设置 → 模型服务 → 编辑 "
               "→ "
               "单次回答上限 "
               "token」调大即可（留空为服务商默认）。";
    }
    return fmt::format(
        "\n\n> ⚠️ 已自动续写 {} 次仍未写完。可以发送「继续」接着写，或到「设置 → 模型服务 → "
        "编辑 "
        "→ "
        "单次回答上限 token」调大。",
        count);
}

std::string continuation_failed_notice(std::string_view failure) {
    return fmt::format(
        "\n\n> ⚠️ "
        "自动续写失败（{}），以上内容不完整，可以发送「继续」重试。",
        failure);
}

Json build_continue_messages(const Json& messages, std::string_view answer) {
    // Works on a copy, so each round starts from the same request and carries the whole answer as
    // one assistant message, not one per round. Anything but an array counts as empty.
    Json out = messages.is_array() ? messages : Json::array();
    std::string instruction(kContinueInstruction);
    // An odd count means the last fence is still open: an answer ending in "```cpp" and some code
    // has one run and gets the addition, a closed block has two and does not.
    if (fence_runs(answer) % 2 == 1) instruction += kCodeBlockAddition;
    out.push_back(Json{{"role", "assistant"}, {"content", answer}});
    out.push_back(Json{{"role", "user"}, {"content", instruction}});
    return out;
}

StreamSink continuation_sink(const StreamSink& turn_sink) {
    StreamSink sink;
    sink.on_token = turn_sink.on_token;
    sink.on_reasoning = turn_sink.on_reasoning;
    sink.on_error = [](std::string_view text) {
        vl_core::log::warn(kLogTarget, "[ai] 自动续写出错（不推给前端）: {}", text);
    };
    return sink;
}

std::uint32_t continue_cut_answer(const database::ai::AiModel& model, const Json& request_messages,
                                  std::string& answer, bool cut, const CancelSignal& cancel,
                                  const StreamSink& turn_sink) {
    std::uint32_t count = 0;
    // Offset in the answer where the latest reply begins. The first pass judges the whole answer,
    // later ones only the newest piece, so a blank continuation ends the loop even after a long
    // answer.
    std::size_t start = 0;
    const StreamSink sink = continuation_sink(turn_sink);
    // Streams and appends the same text, so the UI and the stored answer show the same notice.
    auto append_notice = [&](const std::string& notice) {
        if (turn_sink.on_token) turn_sink.on_token(notice);
        answer += notice;
    };
    // If every reply is cut, count goes to 1, 2 and 3, and the fourth check appends the notice for
    // 3. A stop leaves the loop without a notice.
    while (cut && !cancel.cancelled()) {
        if (!should_auto_continue(count, std::string_view(answer).substr(start))) {
            append_notice(truncation_notice(count));
            break;
        }
        ++count;
        vl_core::log::info(kLogTarget, "[ai] 回答被长度上限截断，自动续写第 {} 次（已写 {} 字）",
                           count, vl_core::utf8::decode(answer).size());
        auto reply = stream_chat_answer(model, build_continue_messages(request_messages, answer),
                                        cancel, sink);
        if (!reply) {
            // The partial text is not sent to the sink again, because its fragments went there as
            // they arrived.
            answer += reply.error().partial_text;
            append_notice(continuation_failed_notice(reply.error().error.display()));
            break;
        }
        start = answer.size();
        answer += reply->text;
        cut = reply->cut_by_length;
    }
    return count;
}

std::vector<std::int64_t> collect_references(std::string_view answer,
                                             const std::vector<std::int64_t>& retrieved,
                                             bool stopped) {
    std::vector<std::int64_t> refs;
    const auto list = reported_list(answer);
    // Without a list every retrieved note is credited, except after a stop, when the answer may
    // have ended before its comment. A list that is present but empty gives no references.
    if (!list) {
        if (!stopped) refs = retrieved;
        return refs;
    }
    for (std::uint64_t k : citations::parse_ref_numbers(*list)) {
        // The lower bound keeps k - 1 from wrapping at 0. With retrieved {41, 57, 90}, the numbers
        // 3, 1, 3, 7 give {90, 41}: the second 3 is already in and 7 is dropped.
        if (k < 1 || k > retrieved.size()) {
            vl_core::log::debug(kCitationsTarget,
                                "[citations] 丢弃越界引用编号 {}（本次证据共 {} 篇）", k,
                                retrieved.size());
            continue;
        }
        const std::int64_t id = retrieved[k - 1];
        if (std::find(refs.begin(), refs.end(), id) == refs.end()) refs.push_back(id);
    }
    vl_core::log::info(kLogTarget, "[citations] 模型自报引用 {} 篇（候选 {} 篇）", refs.size(),
                       retrieved.size());
    return refs;
}

std::optional<std::string> references_json(const std::vector<std::int64_t>& references) {
    if (references.empty()) return std::nullopt;
    return Json(references).dump();
}

}  // namespace velmora::services::ai
