/*
 * Checks the record identities of a remote manifest and takes out the records whose identity does
 * not fit their kind. refuse_malformed_ids hands each record list and its kind's check to
 * `refuse`, which erases what fails and adds a line to the caller's errors. The kind checks build
 * on is_safe_id or, after one of the two built-in prefixes, on a narrower test of the remainder.
 * report_duplicate_notes only reads the manifest and leaves repeated notes in place.
 */
#include "services/sync_v1/stable_ids.h"

#include <fmt/format.h>

#include <unordered_map>

#include "services/sync_v1/results.h"
#include "vl_core/utf8.h"

namespace velmora::services::sync_v1::stable_ids {

namespace {

// Far longer than any built-in code or name.
constexpr std::size_t kMaxBuiltinName = 64;
// What an errors line shows of an identity.
constexpr std::size_t kShownIdChars = 48;

bool is_code(std::string_view code) {
    if (code.empty() || code.size() > kMaxBuiltinName) return false;
    for (char c : code) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

// Valid UTF-8 without control characters (C0, DEL and C1), "/" or "\".
bool is_plain_text(std::string_view text) {
    // Decodes whole characters because a byte test would misjudge them: U+0085 is stored as C2 85
    // and must be refused, while "À" is C3 80 and must pass. Empty text passes, so callers test
    // for that themselves.
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t cp = 0;
        std::size_t bad = 0;
        const std::size_t len = vl_core::utf8::sequence_at(text, pos, cp, bad);
        // A length of 0 marks a broken sequence; without this exit `pos` would never advance.
        if (len == 0 || cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == '/' || cp == '\\')
            return false;
        pos += len;
    }
    return true;
}

bool is_name(std::string_view name) {
    return !name.empty() && name.size() <= kMaxBuiltinName && is_plain_text(name);
}

// Erases the records of `list` that `valid` refuses, one errors line each
// naming the kind, the record's label (when it has one) and its identity.
template <class T, class Valid, class Label>
void refuse(std::vector<T>& list, std::string_view kind, Valid valid, Label label,
            std::vector<std::string>& errors) {
    // The predicate also writes the errors line, so it relies on running once per record, as
    // erase_if on a vector does.
    std::erase_if(list, [&](const T& record) {
        if (valid(record.stable_id)) return false;
        const std::string name = label(record);
        errors.push_back(fmt::format(
            "云端清单中的{}{}标识（{}）为空、过长或含控制字符、路径分隔符、「..」，已跳过", kind,
            name.empty() ? "" : "「" + shown_text(name) + "」",
            shown_text(record.stable_id, kShownIdChars)));
        return true;
    });
}

}  // namespace

bool is_safe_id(std::string_view id) {
    return !id.empty() && id.size() <= kMaxIdBytes && id.find("..") == std::string_view::npos &&
           is_plain_text(id);
}

bool is_note_id(std::string_view id) {
    // With "_" allowed, a search for the copies of note "a" by "a_" would also find those of note
    // "a_b".
    return is_safe_id(id) && id.find_first_of(":_") == std::string_view::npos;
}

bool is_prompt_id(std::string_view id) {
    constexpr std::string_view kBuiltin = "builtin:";
    // The prefix alone decides: "builtin:Foo" fails is_code and is not tried again as a safe
    // identity, although is_safe_id would accept it.
    if (id.starts_with(kBuiltin)) return is_code(id.substr(kBuiltin.size()));
    return is_safe_id(id);
}

bool is_note_template_id(std::string_view id) {
    constexpr std::string_view kPreset = "preset:";
    if (id.starts_with(kPreset)) return is_name(id.substr(kPreset.size()));
    return is_safe_id(id);
}

void refuse_malformed_ids(manifest::SyncManifestV1& m, std::vector<std::string>& errors) {
    using namespace manifest;
    auto none = [](const auto&) { return std::string(); };
    refuse(
        m.entries, "笔记", is_note_id, [](const ManifestEntry& e) { return e.title; }, errors);
    refuse(
        m.folders, "文件夹", is_safe_id, [](const FolderManifestEntry& e) { return e.name; },
        errors);
    refuse(
        m.task_categories, "任务分类", is_safe_id,
        [](const TaskCategoryManifestEntry& e) { return e.name; }, errors);
    refuse(
        m.projects, "项目", is_safe_id, [](const ProjectManifestEntry& e) { return e.name; },
        errors);
    refuse(
        m.tasks, "任务", is_safe_id, [](const TaskManifestEntry& e) { return e.title; }, errors);
    refuse(m.cards, "卡片", is_safe_id, none, errors);
    refuse(m.card_review_logs, "复习记录", is_safe_id, none, errors);
    refuse(
        m.prompts, "提示词模板", is_prompt_id, [](const PromptManifestEntry& e) { return e.title; },
        errors);
    refuse(
        m.note_templates, "笔记模板", is_note_template_id,
        [](const NoteTemplateManifestEntry& e) { return e.name; }, errors);
}

void report_duplicate_notes(const manifest::SyncManifestV1& m, std::vector<std::string>& errors) {
    // The keys are views into the entries' own strings, so the entries must stay unchanged while
    // the map lives.
    std::unordered_map<std::string_view, std::size_t> seen;
    seen.reserve(m.entries.size());
    for (const auto& e : m.entries) ++seen[e.stable_id];
    // In the manifest's order, each identity once.
    for (const auto& e : m.entries) {
        // For identities A, B, A the counts are A 2 and B 1: the first A is reported and erased, B
        // is skipped, and the second A is no longer found.
        auto it = seen.find(e.stable_id);
        if (it == seen.end() || it->second < 2) continue;
        errors.push_back(
            fmt::format("云端清单中笔记 {} 出现了 {} 次（云端数据可能已损坏），只采用最后一条",
                        shown_text(e.stable_id, kShownIdChars), it->second));
        seen.erase(it);
    }
}

}  // namespace velmora::services::sync_v1::stable_ids
