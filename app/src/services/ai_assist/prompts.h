// The assistant commands' prompt texts. They live in app/resources/ai_prompts/
// (one file per command, several named texts per file) and are compiled into
// the program, so a prompt is edited as data and compared with golden copies.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::services::ai_assist {

// The text `name` of ai_prompts/<file>.txt (file without ".txt"). An unknown
// file or name is a programming error: std::out_of_range naming both.
std::string_view prompt(std::string_view file, std::string_view name);

// `text` with each "{}" replaced, in order, by the next value. A count of
// placeholders other than values.size() is a programming error:
// std::invalid_argument. Values are inserted as they are, never scanned.
std::string fill_prompt(std::string_view text, std::initializer_list<std::string_view> values);

// fill_prompt(prompt(file, name), values).
std::string render_prompt(std::string_view file, std::string_view name,
                          std::initializer_list<std::string_view> values);

// Names of the compiled-in files and of the texts of one file, in file order
// (for the checks that every text is well formed).
std::vector<std::string_view> prompt_file_names();
std::vector<std::string_view> prompt_names(std::string_view file);

// Number of "{}" in `text`.
std::size_t placeholder_count(std::string_view text);

}  // namespace velmora::services::ai_assist
