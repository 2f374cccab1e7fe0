/*
 * Finds named texts in the compiled-in prompt files and fills their "{}" slots. The first lookup
 * splits all files at their header lines into one map, which later lookups only read. Names and
 * texts are views into what the table's text functions return, so the first new string is the one
 * fill_prompt builds. A wrong file name, text name or number of values throws rather than
 * returning an error value.
 */
#include "services/ai_assist/prompts.h"

#include <map>
#include <stdexcept>
#include <utility>

#include "services/ai_assist/prompt_files.h"

namespace velmora::services::ai_assist {

namespace {

constexpr std::string_view kHeader = "@@@ ";
constexpr std::string_view kPlaceholder = "{}";

using Texts = std::vector<std::pair<std::string_view, std::string_view>>;

// Splits a prompt file into its named texts. A text runs from the line after
// its header to the line break before the next header (or to the end of the
// file, without the file's final line break).
Texts split_file(std::string_view content) {
    Texts texts;
    std::string_view name;
    // npos means that no header has been met yet, so close() drops whatever stands before the
    // first one.
    std::size_t body = std::string_view::npos;
    auto close = [&](std::size_t end) {
        if (body == std::string_view::npos) return;
        std::string_view text = content.substr(body, end - body);
        // Only one line break goes: a body of "a\n\n" is kept as "a\n", so blank lines at the end
        // of a text survive in part.
        if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
        texts.emplace_back(name, text);
    };
    std::size_t line = 0;
    while (line < content.size()) {
        std::size_t next = content.find('\n', line);
        // A last line without a line break ends at content.size(), which also ends the loop.
        next = next == std::string_view::npos ? content.size() : next + 1;
        std::string_view text = content.substr(line, next - line);
        if (text.starts_with(kHeader)) {
            close(line);
            name = text.substr(kHeader.size());
            while (!name.empty() && (name.back() == '\n' || name.back() == ' '))
                name.remove_suffix(1);
            body = next;
        }
        line = next;
    }
    close(content.size());
    return texts;
}

const std::map<std::string_view, Texts, std::less<>>& all_files() {
    // Initialised once, on first use, even when several threads arrive together. The map never
    // changes afterwards, so references and views handed out from it stay valid.
    static const std::map<std::string_view, Texts, std::less<>> files = [] {
        std::map<std::string_view, Texts, std::less<>> out;
        for (const auto& file : prompt_data::prompt_files())
            out.emplace(file.name, split_file(file.text()));
        return out;
    }();
    return files;
}

const Texts& file_texts(std::string_view file) {
    const auto& files = all_files();
    auto found = files.find(file);
    if (found == files.end())
        throw std::out_of_range("no prompt file " + std::string(file) + ".txt");
    return found->second;
}

}  // namespace

std::string_view prompt(std::string_view file, std::string_view name) {
    // A linear scan in file order: if a name occurs twice in a file, the first text wins.
    for (const auto& [key, text] : file_texts(file))
        if (key == name) return text;
    throw std::out_of_range("no prompt " + std::string(name) + " in " + std::string(file) + ".txt");
}

std::size_t placeholder_count(std::string_view text) {
    std::size_t count = 0;
    // The search resumes behind each match, so "{}{}" counts 2 and "{{}}" counts 1.
    for (std::size_t at = text.find(kPlaceholder); at != std::string_view::npos;
         at = text.find(kPlaceholder, at + kPlaceholder.size()))
        ++count;
    return count;
}

std::string fill_prompt(std::string_view text, std::initializer_list<std::string_view> values) {
    // This check is what lets the loop below use the result of find() without testing for npos.
    if (placeholder_count(text) != values.size())
        throw std::invalid_argument("prompt has " + std::to_string(placeholder_count(text)) +
                                    " placeholders, given " + std::to_string(values.size()) +
                                    " values");
    // An upper bound, since the placeholders are counted though they are dropped; the appends
    // below never need to reallocate.
    std::size_t total = text.size();
    for (auto value : values) total += value.size();
    std::string out;
    out.reserve(total);
    std::size_t from = 0;
    for (auto value : values) {
        // Searches the template only. "a{}b{}" with "x" and "{}" gives "a" + "x", moves from to 3,
        // then adds "b" + "{}": the result is "axb{}".
        std::size_t at = text.find(kPlaceholder, from);
        out.append(text.substr(from, at - from));
        out.append(value);
        from = at + kPlaceholder.size();
    }
    out.append(text.substr(from));
    return out;
}

std::string render_prompt(std::string_view file, std::string_view name,
                          std::initializer_list<std::string_view> values) {
    return fill_prompt(prompt(file, name), values);
}

std::vector<std::string_view> prompt_file_names() {
    std::vector<std::string_view> names;
    for (const auto& file : prompt_data::prompt_files()) names.push_back(file.name);
    return names;
}

std::vector<std::string_view> prompt_names(std::string_view file) {
    std::vector<std::string_view> names;
    for (const auto& [key, text] : file_texts(file)) names.push_back(key);
    return names;
}

}  // namespace velmora::services::ai_assist
