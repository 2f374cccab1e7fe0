#include "database/links.h"

#include <sqlite3.h>

#include <charconv>
#include <functional>
#include <optional>
#include <unordered_set>

#include "vl_core/sqlite.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::database::links {

namespace {

bool is_ascii_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The normal form of a title that is all ASCII and holds no backslash, the
// usual case: there, Unicode white space and full lower-casing are their
// ASCII forms, so no decoding is needed.
std::optional<std::string> normalize_ascii(std::string_view title) {
    std::string out;
    out.reserve(title.size());
    bool pending_space = false;
    for (char c : title) {
        if (static_cast<unsigned char>(c) >= 0x80 || c == '\\') return std::nullopt;
        if (is_ascii_space(c)) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out.push_back(' ');
        pending_space = false;
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return out;
}

}  // namespace

std::string normalize_title(std::string_view title) {
    if (auto ascii = normalize_ascii(title)) return std::move(*ascii);
    return vl_core::normalize_title(title);
}

namespace {

std::string replace_nbsp_entities(std::string_view text) {
    static constexpr std::string_view kEntity = "&nbsp;";
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        std::size_t at = text.find(kEntity, pos);
        if (at == std::string_view::npos) {
            out.append(text.substr(pos));
            return out;
        }
        out.append(text.substr(pos, at - pos));
        out.push_back(' ');
        pos = at + kEntity.size();
    }
}

// Removes a backslash before every character that is not alphanumeric,
// working on the bytes: only the character after a backslash is decoded. A
// byte that starts no valid sequence reads as U+FFFD, which is not
// alphanumeric, as it does for the decoding form of the same rule.
std::string remove_escapes_bytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            char32_t cp = 0;
            std::size_t bad = 0;
            std::size_t len = vl_core::utf8::sequence_at(text, i + 1, cp, bad);
            if (len == 0 || !vl_core::is_alphanumeric(cp)) continue;
        }
        out.push_back(text[i]);
    }
    return out;
}

// The text the link scan reads: tags dropped, "&nbsp;" as a space, escapes
// removed. Each step runs only when the text holds what it changes; the
// text is `content` itself, unless a step changed it (then it lies in
// `buffer`).
std::string_view scan_text(std::string_view content, std::string& buffer) {
    std::string_view text = content;
    auto replace = [&](std::string changed) {
        buffer = std::move(changed);
        text = buffer;
    };
    if (text.find('<') != std::string_view::npos) replace(vl_core::strip_tags(text));
    if (text.find("&nbsp;") != std::string_view::npos) replace(replace_nbsp_entities(text));
    if (text.find('\\') != std::string_view::npos) replace(remove_escapes_bytes(text));
    return text;
}

bool is_ascii_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Target and id of one link body ("Title" or "Title|123").
LinkRef split_body(std::string_view body) {
    std::size_t bar = body.find('|');
    if (bar != std::string_view::npos) {
        std::string_view digits = vl_core::trim_white_space(body.substr(bar + 1));
        if (is_ascii_digits(digits)) {
            LinkRef ref{std::string(vl_core::trim_white_space(body.substr(0, bar))), std::nullopt};
            std::int64_t id = 0;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
            if (ec == std::errc() && end == digits.data() + digits.size()) ref.id = id;
            return ref;
        }
    }
    return LinkRef{std::string(vl_core::trim_white_space(body)), std::nullopt};
}

struct RefKey {
    std::string normalized;
    std::optional<std::int64_t> id;
    bool operator==(const RefKey&) const = default;
};

struct RefKeyHash {
    std::size_t operator()(const RefKey& k) const {
        std::size_t h = std::hash<std::string>{}(k.normalized);
        std::size_t i = k.id ? std::hash<std::int64_t>{}(*k.id) : 0x9e3779b97f4a7c15ULL;
        return h ^ (i + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
};

}  // namespace

namespace {

// A link of a note with the normal form of its target, which both the
// duplicate test and the lookup by title take.
struct KeyedRef {
    LinkRef ref;
    std::string normalized;
};

std::vector<KeyedRef> parse_keyed_links(std::string_view content) {
    // Invalid UTF-8 never holds an ASCII byte, so the brackets are found on
    // the bytes and only a link body with invalid bytes needs replacing them.
    std::string buffer;
    const std::string_view text = scan_text(content, buffer);
    std::vector<KeyedRef> refs;
    std::unordered_set<RefKey, RefKeyHash> seen;
    std::size_t pos = 0;
    while (true) {
        std::size_t open = text.find("[[", pos);
        if (open == std::string_view::npos) break;
        std::size_t close = text.find("]]", open + 2);
        if (close == std::string_view::npos) break;
        pos = close + 2;

        std::string_view raw_body = text.substr(open + 2, close - open - 2);
        std::string lossy;
        if (!vl_core::sql::is_valid_utf8(raw_body)) {
            lossy = vl_core::utf8_lossy(raw_body);
            raw_body = lossy;
        }
        LinkRef ref = split_body(raw_body);
        if (ref.target.empty()) continue;
        RefKey key{normalize_title(ref.target), ref.id};
        auto [at, added] = seen.insert(std::move(key));
        if (!added) continue;
        refs.push_back({std::move(ref), at->normalized});
    }
    return refs;
}

}  // namespace

std::vector<LinkRef> parse_wiki_links(std::string_view content) {
    std::vector<KeyedRef> keyed = parse_keyed_links(content);
    std::vector<LinkRef> refs;
    refs.reserve(keyed.size());
    for (KeyedRef& k : keyed) refs.push_back(std::move(k.ref));
    return refs;
}

namespace {

// The lookup of find_note_id_by_title for a title already normalised and
// not empty.
Result<std::optional<std::int64_t>> find_note_id_by_normalized(Connection& conn,
                                                               const std::string& normalized) {
    // Kept across a batch that keeps statements (a pull's): a note's links
    // are looked up one by one.
    auto stmt = TRY(
        conn.prepare_for_call("SELECT id FROM notes WHERE title_normalized = ?1 AND is_deleted = 0 "
                              "ORDER BY updated_at DESC LIMIT 1"));
    // Only a statement that cannot be prepared is an error; a row that cannot
    // be read counts as no note.
    if (!stmt.bind(1, normalized)) return std::optional<std::int64_t>{};
    auto has_row = stmt.step();
    if (!has_row || !*has_row) return std::optional<std::int64_t>{};
    auto id = stmt.get<std::int64_t>(0);
    if (!id) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>{*id};
}

}  // namespace

Result<std::optional<std::int64_t>> find_note_id_by_title(Connection& conn,
                                                          std::string_view title) {
    const std::string normalized = normalize_title(title);
    if (normalized.empty()) return std::optional<std::int64_t>{};
    return find_note_id_by_normalized(conn, normalized);
}

Result<std::optional<std::int64_t>> find_note_id_by_title(DbHandle& db, std::string_view title) {
    // A blank title finds nothing without waiting for the connection.
    const std::string normalized = normalize_title(title);
    if (normalized.empty()) return std::optional<std::int64_t>{};
    auto guard = TRY(lock_conn(db));
    return find_note_id_by_normalized(guard.conn(), normalized);
}

std::optional<std::int64_t> find_visible_note_id(Connection& conn, std::int64_t id) {
    auto found = conn.query_optional<std::int64_t>(
        "SELECT id FROM notes WHERE id = ?1 AND is_deleted = 0 AND is_hidden = 0 "
        "AND is_scratch = 0",
        id);
    if (!found) return std::nullopt;
    return *found;
}

Result<void> replace_note_links(Connection& conn, std::int64_t source_id,
                                std::span<const std::int64_t> target_ids) {
    // Through the connection's calls, so that a caller keeping statements
    // (a pull's batch) compiles neither statement again for each note.
    TRY(conn.execute("DELETE FROM note_links WHERE source_id = ?1", source_id));
    for (std::int64_t target : target_ids) {
        if (target == source_id) continue;
        TRY(conn.execute("INSERT OR IGNORE INTO note_links (source_id, target_id) VALUES (?1, ?2)",
                         source_id, target));
    }
    return {};
}

Result<void> replace_note_links(DbHandle& db, std::int64_t source_id,
                                std::span<const std::int64_t> target_ids) {
    auto guard = TRY(lock_conn(db));
    return replace_note_links(guard.conn(), source_id, target_ids);
}

Result<void> update_links_from_content(Connection& conn, std::int64_t source_id,
                                       std::string_view content, const TitleLookup& by_title) {
    const auto refs = parse_keyed_links(content);
    std::vector<std::int64_t> targets;
    std::unordered_set<std::int64_t> collected;
    for (const auto& [ref, normalized] : refs) {
        std::optional<std::int64_t> target;
        if (ref.id) {
            target = find_visible_note_id(conn, *ref.id);
        } else if (!normalized.empty()) {
            target = TRY(by_title(normalized));
        }
        if (!target || *target == source_id) continue;
        if (collected.insert(*target).second) targets.push_back(*target);
    }
    return replace_note_links(conn, source_id, targets);
}

Result<void> update_links_from_content(Connection& conn, std::int64_t source_id,
                                       std::string_view content) {
    return update_links_from_content(conn, source_id, content,
                                     [&conn](const std::string& normalized) {
                                         return find_note_id_by_normalized(conn, normalized);
                                     });
}

Result<void> update_links_from_content(DbHandle& db, std::int64_t source_id,
                                       std::string_view content) {
    auto guard = TRY(lock_conn(db));
    return update_links_from_content(guard.conn(), source_id, content);
}

}  // namespace velmora::database::links

namespace velmora::database::links {

namespace {

// What a lookup by title finds for a title already normalised, from the
// table, with the winner's update time.
Result<std::optional<std::pair<std::int64_t, std::string>>> winner_of(
    Connection& conn, const std::string& normalized) {
    auto stmt =
        TRY(conn.prepare_for_call("SELECT id, updated_at FROM notes WHERE title_normalized = ?1 "
                                  "AND is_deleted = 0 ORDER BY updated_at DESC LIMIT 1"));
    TRY(stmt.bind(1, normalized));
    if (!TRY(stmt.step())) return std::optional<std::pair<std::int64_t, std::string>>{};
    auto id = TRY(stmt.get<std::int64_t>(0));
    auto at = TRY(stmt.get<std::string>(1));
    return std::optional<std::pair<std::int64_t, std::string>>{{id, std::move(at)}};
}

std::int64_t data_version(Connection& conn) {
    auto v = conn.query_value<std::int64_t>("PRAGMA data_version");
    return v ? *v : -1;
}

}  // namespace

void TitleIndex::refresh() {
    if (current_) return;
    holders_.clear();
    title_of_.clear();
    current_ = true;
}

void TitleIndex::leads_to(const std::string& normalized, std::int64_t id) {
    auto it = found_.find(normalized);
    if (it == found_.end() || it->second == id) return;
    displaced_.insert(it->second);
    found_title_of_.erase(it->second);
    found_.erase(it);
}

void TitleIndex::bind(const std::string& normalized, const Holder& holder) {
    auto [it, added] = holders_.try_emplace(normalized, holder);
    if (!added) {
        if (it->second.id != 0 && it->second.id != holder.id) title_of_.erase(it->second.id);
        it->second = holder;
    }
    if (holder.id != 0) title_of_.insert_or_assign(holder.id, normalized);
    leads_to(normalized, holder.id);
}

Result<void> TitleIndex::reread(Connection& conn, const std::string& normalized) {
    if (normalized.empty()) return {};
    auto winner = TRY(winner_of(conn, normalized));
    bind(normalized, winner ? Holder{winner->first, std::move(winner->second)} : Holder{});
    return {};
}

Result<std::optional<std::int64_t>> TitleIndex::find(Connection& conn,
                                                     const std::string& normalized) {
    if (normalized.empty()) return std::optional<std::int64_t>{};
    refresh();
    auto it = holders_.find(normalized);
    if (it == holders_.end()) {
        // Asked of the table: what others wrote meanwhile displaces nothing.
        auto winner = TRY(winner_of(conn, normalized));
        Holder holder = winner ? Holder{winner->first, std::move(winner->second)} : Holder{};
        if (holder.id != 0) title_of_.insert_or_assign(holder.id, normalized);
        it = holders_.emplace(normalized, std::move(holder)).first;
    }
    const std::int64_t id = it->second.id;
    if (id == 0) return std::optional<std::int64_t>{};
    found_.insert_or_assign(normalized, id);
    found_title_of_.insert_or_assign(id, normalized);
    return std::optional<std::int64_t>{id};
}

Result<void> TitleIndex::note_inserted(Connection& conn, std::int64_t id,
                                       const std::string& normalized,
                                       std::string_view updated_at) {
    if (normalized.empty()) return {};
    refresh();
    auto it = holders_.find(normalized);
    if (it == holders_.end()) {
        // Not asked since the titles were last current: the table, which
        // holds the note, answers the next lookup. Only a title an earlier
        // lookup followed needs an answer now.
        if (found_.contains(normalized)) TRY(reread(conn, normalized));
        return {};
    }
    if (it->second.id != 0 && it->second.updated_at >= updated_at) return {};
    bind(normalized, Holder{id, std::string(updated_at)});
    return {};
}

Result<void> TitleIndex::note_rewritten(Connection& conn, std::int64_t id,
                                        const std::string& normalized) {
    refresh();
    std::optional<std::string> old_title;
    if (auto it = title_of_.find(id); it != title_of_.end() && it->second != normalized)
        old_title = it->second;
    else if (auto f = found_title_of_.find(id); f != found_title_of_.end() && f->second != normalized)
        old_title = f->second;
    // The note leaves its old title first, so that the title's next holder
    // does not take the note's new one from it.
    if (old_title) {
        bind(*old_title, Holder{});
        title_of_.erase(id);
    }
    TRY(reread(conn, normalized));
    if (old_title) TRY(reread(conn, *old_title));
    return {};
}

void TitleIndex::mark(Connection& conn) {
    marked_changes_ = sqlite3_total_changes64(conn.raw());
    marked_version_ = data_version(conn);
}

bool TitleIndex::check(Connection& conn) {
    if (marked_changes_ < 0) return false;
    const bool written = sqlite3_total_changes64(conn.raw()) != marked_changes_ ||
                         data_version(conn) != marked_version_;
    if (written) current_ = false;
    return written;
}

}  // namespace velmora::database::links
