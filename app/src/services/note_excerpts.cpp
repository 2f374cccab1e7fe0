/*
 * Builds card data for a list of notes: each id is looked up on its own, answered with a marker
 * when the note is gone or encrypted, and otherwise with the start of its text. That text is made
 * from the note's content or, for a whiteboard, read from the search text stored in its row. One
 * failed read ends the whole request and drops the items gathered so far.
 */
#include "services/note_excerpts.h"

#include <fmt/format.h>

#include "database/notes.h"
#include "vl_core/plain_text.h"
#include "vl_core/utf8.h"

namespace velmora::services::note_excerpts {

nlohmann::ordered_json to_json(const std::vector<NoteExcerpt>& list) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& e : list) {
        nlohmann::ordered_json j;
        j["note_id"] = e.note_id;
        j["title"] = e.title;
        j["excerpt"] = e.excerpt;
        j["missing"] = e.missing;
        out.push_back(std::move(j));
    }
    return out;
}

namespace {

Result<std::string> whiteboard_words(database::DbHandle& db, std::int64_t id) {
    auto guard = TRY(database::lock_conn(db));
    auto rows = TRY((guard->query_rows<std::optional<std::string>>(
        "SELECT search_text FROM notes WHERE id = ?1", id)));
    // The lock is taken anew here, so the row may have gone since the caller read the note; that
    // gives an empty excerpt, as a NULL search_text does.
    if (rows.empty()) return std::string();
    return std::get<0>(rows.front()).value_or(std::string());
}

// The first 280 characters, with "…" when there was more.
std::string cut(std::string_view text) {
    // Counting decoded characters rather than bytes keeps the cut from splitting one: 300
    // three-byte characters give 280 and the mark, while exactly 280 come back whole without it.
    std::u32string chars = vl_core::utf8::decode(text);
    if (chars.size() <= kExcerptChars) return vl_core::utf8::encode(chars);
    chars.resize(kExcerptChars);
    return fmt::format("{}…", vl_core::utf8::encode(chars));
}

}  // namespace

Result<std::vector<NoteExcerpt>> note_excerpts(database::DbHandle& db,
                                               std::span<const std::int64_t> ids) {
    if (ids.size() > kMaxIds) {
        return fail(AppError::invalid_input(fmt::format("一次最多取 {} 条笔记摘要", kMaxIds)));
    }
    std::vector<NoteExcerpt> out;
    out.reserve(ids.size());
    for (std::int64_t id : ids) {
        auto note = TRY(database::notes::get_note(db, id));
        if (!note) {
            out.push_back({id, fmt::format("笔记 #{}", id), "（笔记已删除）", true});
            continue;
        }
        // Tested before the note type, so an encrypted whiteboard gets this marker too and its
        // search text is not queried. The title is still shown.
        if (note->is_encrypted) {
            out.push_back({id, note->title, "🔒 已加密，点击打开", false});
            continue;
        }
        std::string source = note->note_type == "whiteboard"
                                 ? TRY(whiteboard_words(db, id))
                                 : vl_core::plain_text::to_plain_text(note->content, true);
        out.push_back({id, note->title, cut(source), false});
    }
    return out;
}

}  // namespace velmora::services::note_excerpts
