#include "services/sync_v1/stable_ids.h"

#include <fmt/format.h>

#include <unordered_map>

#include "vl_core/utf8.h"

namespace velmora::services::sync_v1::stable_ids {

namespace {

constexpr std::size_t kUuidSize = 36;
// Far longer than any built-in code or name.
constexpr std::size_t kMaxBuiltinName = 64;
// What an errors line shows of an identity or a title from outside.
constexpr std::size_t kShownChars = 48;

bool is_lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool is_code(std::string_view code) {
    if (code.empty() || code.size() > kMaxBuiltinName) return false;
    for (char c : code) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

bool is_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxBuiltinName || !vl_core::utf8::is_valid(name))
        return false;
    for (char c : name) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f || c == '/' || c == '\\') return false;
    }
    return true;
}

// At most kShownChars characters of outside text for an errors line, with
// control characters and broken sequences shown as "?".
std::string shown(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    for (std::size_t chars = 0; pos < text.size(); ++chars) {
        if (chars == kShownChars) {
            out += "…";
            break;
        }
        char32_t cp = 0;
        std::size_t bad = 0;
        const std::size_t len = vl_core::utf8::sequence_at(text, pos, cp, bad);
        if (len == 0 || cp < 0x20 || cp == 0x7f) {
            out.push_back('?');
            pos += len == 0 ? std::max<std::size_t>(bad, 1) : len;
            continue;
        }
        out.append(text.substr(pos, len));
        pos += len;
    }
    return out;
}

// Erases the records of `list` that `valid` refuses, one errors line each
// naming the kind, the record's label (when it has one) and its identity.
template <class T, class Valid, class Label>
void refuse(std::vector<T>& list, std::string_view kind, Valid valid, Label label,
            std::vector<std::string>& errors) {
    std::erase_if(list, [&](const T& record) {
        if (valid(record.stable_id)) return false;
        const std::string name = label(record);
        errors.push_back(fmt::format("云端清单中的{}{}标识不是本程序写出的格式（{}），已跳过", kind,
                                     name.empty() ? "" : "「" + shown(name) + "」",
                                     shown(record.stable_id)));
        return true;
    });
}

}  // namespace

bool is_uuid(std::string_view id) {
    if (id.size() != kUuidSize) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? id[i] != '-' : !is_lower_hex(id[i])) return false;
    }
    return true;
}

bool is_prompt_id(std::string_view id) {
    constexpr std::string_view kBuiltin = "builtin:";
    if (id.starts_with(kBuiltin)) return is_code(id.substr(kBuiltin.size()));
    return is_uuid(id);
}

bool is_note_template_id(std::string_view id) {
    constexpr std::string_view kPreset = "preset:";
    if (id.starts_with(kPreset)) return is_name(id.substr(kPreset.size()));
    return is_uuid(id);
}

void refuse_malformed_ids(manifest::SyncManifestV1& m, std::vector<std::string>& errors) {
    using namespace manifest;
    auto none = [](const auto&) { return std::string(); };
    refuse(
        m.entries, "笔记", is_uuid, [](const ManifestEntry& e) { return e.title; }, errors);
    refuse(
        m.folders, "文件夹", is_uuid, [](const FolderManifestEntry& e) { return e.name; }, errors);
    refuse(
        m.task_categories, "任务分类", is_uuid,
        [](const TaskCategoryManifestEntry& e) { return e.name; }, errors);
    refuse(
        m.projects, "项目", is_uuid, [](const ProjectManifestEntry& e) { return e.name; }, errors);
    refuse(
        m.tasks, "任务", is_uuid, [](const TaskManifestEntry& e) { return e.title; }, errors);
    refuse(m.cards, "卡片", is_uuid, none, errors);
    refuse(m.card_review_logs, "复习记录", is_uuid, none, errors);
    refuse(
        m.prompts, "提示词模板", is_prompt_id, [](const PromptManifestEntry& e) { return e.title; },
        errors);
    refuse(
        m.note_templates, "笔记模板", is_note_template_id,
        [](const NoteTemplateManifestEntry& e) { return e.name; }, errors);
}

void report_duplicate_notes(const manifest::SyncManifestV1& m, std::vector<std::string>& errors) {
    std::unordered_map<std::string_view, std::size_t> seen;
    seen.reserve(m.entries.size());
    for (const auto& e : m.entries) ++seen[e.stable_id];
    // In the manifest's order, each identity once.
    for (const auto& e : m.entries) {
        auto it = seen.find(e.stable_id);
        if (it == seen.end() || it->second < 2) continue;
        errors.push_back(
            fmt::format("云端清单中笔记 {} 出现了 {} 次（云端数据可能已损坏），只采用最后一条",
                        shown(e.stable_id), it->second));
        seen.erase(it);
    }
}

}  // namespace velmora::services::sync_v1::stable_ids
