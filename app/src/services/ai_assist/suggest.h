// Prompt suggestion: for a selected text, the default model is told a few
// features of it (language, length, signs of code) and asked for one short
// imperative instruction of the kind writing assistance takes after
// "custom:". One non-streamed call of at most 10 seconds; nothing is stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "database/mod.h"
#include "error.h"

namespace velmora::services::ai_assist {

struct SuggestRequest {
    std::string selected_text;           // may hold HTML
    std::optional<std::string> context;  // may hold HTML; none is empty
};

// The user message describing the selection (features, text, context).
std::string suggestion_user_message(const SuggestRequest& request);

// The reply trimmed, stripped of surrounding quotes and of trailing ".",
// ":", "。" and "：", and cut to 60 characters.
std::string clean_suggestion(std::string_view reply);

// Asks the default model; `seed` is the sampling seed (a fresh random
// number per call, so the same text can get another suggestion). Fails with
// "AI 未返回有效建议" when nothing is left after cleaning.
Result<std::string> suggest_prompt(database::DbHandle& db, const SuggestRequest& request,
                                   std::uint32_t seed);

}  // namespace velmora::services::ai_assist
