/*
 * Derives what a turn leaves behind in the stored conversation and renders that conversation as
 * Markdown. A failed turn passes its start time, texts and tool calls here; they are saved with
 * the error, and the same failure text comes back as the error to return.
 */
#include "services/ai/chat_store.h"

#include "vl_core/log.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::services::ai {

namespace {

constexpr std::size_t kTitleChars = 24;

}  // namespace

std::string derive_conversation_title(std::string_view text) {
    // Every White_Space character separates words (CR, LF and tab among
    // them), so one pass both replaces and collapses.
    std::u32string joined = vl_core::collapse_white_space(vl_core::utf8::decode(text));
    // Counted in code points, not bytes: 24 Chinese characters stay whole although they take 72
    // bytes, while 25 become 24 plus the mark.
    if (joined.size() <= kTitleChars) return vl_core::utf8::encode(joined);
    joined.resize(kTitleChars);
    joined.push_back(U'…');
    return vl_core::utf8::encode(joined);
}

std::uint64_t turn_duration_ms(std::chrono::steady_clock::time_point start) {
    auto elapsed = std::chrono::steady_clock::now() - start;
    // A start later than now would give a negative count, which the unsigned cast would turn into
    // a huge duration.
    if (elapsed.count() < 0) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

AppError finish_failed_turn(database::DbHandle& db, std::int64_t conversation_id,
                            const std::vector<database::ai::SkillCall>& skill_calls,
                            const std::vector<std::string>& round_texts,
                            std::chrono::steady_clock::time_point start, std::string_view failure,
                            std::string_view partial_text) {
    database::ai::TurnMeta meta;
    meta.end_reason = "error";
    meta.error = std::string(failure);
    meta.duration_ms = turn_duration_ms(start);
    meta.round_texts = round_texts;
    auto stored = database::ai::save_assistant_message(db, conversation_id,
                                                       vl_core::trim_white_space(partial_text),
                                                       std::nullopt, skill_calls, meta);
    // A failed save is only logged, so the caller still gets the turn's own failure and not the
    // database error.
    if (!stored)
        vl_core::log::warn(kAiServiceLogTarget, "[ai] 保存失败卡片出错（conversation {}）: {}",
                           conversation_id, stored.error().display());
    return AppError::custom(std::string(failure));
}

std::string render_conversation_markdown(const std::vector<database::ai::AiMessage>& messages) {
    std::string out;
    for (const auto& m : messages) {
        // The check runs before the role is looked at, so a message without a result here is left
        // out whatever its role.
        if (!database::ai::parse_turn_meta_json(m)) continue;
        if (m.role == "user") {
            out += "## 我\n\n" + m.content + "\n\n";
        } else if (m.role == "assistant") {
            out += "## AI\n\n" + m.content + "\n\n";
        } else {
            out += "> [" + m.role + "]\n" + m.content + "\n\n";
        }
    }
    return out;
}

}  // namespace velmora::services::ai
