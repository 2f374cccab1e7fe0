// The table of compiled-in prompt files; the build writes its definition
// from the contents of app/resources/ai_prompts/.
#pragma once

#include <span>
#include <string_view>

namespace velmora::services::ai_assist::prompt_data {

struct PromptFile {
    std::string_view name;  // file name without ".txt"
    std::string_view (*text)();
};

std::span<const PromptFile> prompt_files();

}  // namespace velmora::services::ai_assist::prompt_data
