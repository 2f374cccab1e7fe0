/*
 * Checks how wiki links in note text become rows in note_links. The first part feeds text to the
 * parser alone and compares targets and ids; the rest runs against a database from the DbTest
 * fixture. There, notes are inserted with plain SQL, links are written through the functions under
 * test, and the table is read back in insertion order. The tests also fix what happens to self
 * links, repeated targets, hidden or deleted notes, a failing insert and a poisoned lock.
 */
#include "database/links.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "db_fixture.h"

namespace {

using velmora::database::DbHandle;
using velmora::database::lock_conn;
using velmora::database::links::LinkRef;
using velmora::database::links::parse_wiki_links;
namespace links = velmora::database::links;

// The part after the first bar becomes an id only if it consists of digits; otherwise the whole
// body stays the target. So "Neg|-1" keeps its bar, while "Big|99999999999999999999" is split, and
// its id is dropped because the number exceeds the 64-bit maximum of 9223372036854775807. Markup
// is removed before links are searched, which is why an unclosed "<" takes the link after it away.
TEST(ParseWikiLinks, FindsTargetsAndIds) {
    struct Case {
        const char* name;
        const char* content;
        // Repeats are judged by the target, ignoring case and extra spaces, together with the id.
        // "[[Foo]] [[foo|3]] [[FOO|3]]" therefore gives two entries, and the second keeps the
        // spelling "foo" of its first appearance.
        std::vector<LinkRef> expected;
    } cases[] = {
        {"title and id", "see [[Title|12]]", {{"Title", 12}}},
        {"bar and a word stays in the target", "[[Title|word]]", {{"Title|word", std::nullopt}}},
        {"spaces round the digits", "[[ Title |  12 ]]", {{"Title", 12}}},
        {"only a bar and digits", "[[|12]]", {}},
        {"blank body", "[[   ]] [[]]", {}},
        {"id out of range", "[[Big|99999999999999999999]]", {{"Big", std::nullopt}}},
        {"sign is not a digit", "[[Neg|-1]]", {{"Neg|-1", std::nullopt}}},
        {"split at the first bar", "[[A|1|2]]", {{"A|1|2", std::nullopt}}},
        {"hash stays in the target", "[[Note#Heading]]", {{"Note#Heading", std::nullopt}}},
        {"order of first appearance",
         "[[B]] text [[A]][[C|3]]",
         {{"B", std::nullopt}, {"A", std::nullopt}, {"C", 3}}},
        {"case and end spaces are one link, first body kept",
         "[[Foo Bar]] [[  foo   BAR ]]",
         {{"Foo Bar", std::nullopt}}},
        {"with and without id are two links",
         "[[Foo]] [[foo|3]] [[FOO|3]]",
         {{"Foo", std::nullopt}, {"foo", 3}}},
        {"inside an HTML element", "<p><b>[[Bold]]</b></p>", {{"Bold", std::nullopt}}},
        {"tags inside the body are dropped", "[[Sp<i>lit</i>]]", {{"Split", std::nullopt}}},
        {"a lone less-than swallows the rest", "a < b [[Lost]]", {}},
        {"nbsp entity becomes a space", "[[Foo&nbsp;Bar]]", {{"Foo Bar", std::nullopt}}},
        {"escaped brackets still link", "\\[\\[Esc\\_aped\\]\\]", {{"Esc_aped", std::nullopt}}},
        {"opening pair without closing pair", "[[Open and more", {}},
        {"no nesting", "[[a [[b]] c]]", {{"a [[b", std::nullopt}}},
        {"embeds count", "![[Picture]]", {{"Picture", std::nullopt}}},
        {"code spans count", "`[[Code]]`", {{"Code", std::nullopt}}},
        {"non-ASCII titles", "[[日记　2024]]", {{"日记　2024", std::nullopt}}},
    };
    for (const auto& c : cases) {
        auto got = parse_wiki_links(c.content);
        // A wrong count has to stop the test here, because the loop below indexes both lists by
        // the size of one.
        ASSERT_EQ(got.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].target, c.expected[i].target) << c.name;
            EXPECT_EQ(got[i].id, c.expected[i].id) << c.name;
        }
    }
}

// ---- database -------------------------------------------------------------

class LinksDb : public test_support::DbTest {
  protected:
    // The defaults describe an ordinary visible note, so a test names just what differs.
    // updated_at matters when several notes share a title.
    struct Flags {
        bool deleted = false;
        bool hidden = false;
        bool scratch = false;
        const char* updated_at = "2024-01-01 10:00:00";
    };

    // Inserts directly, so nothing else fills title_normalized; it must come from the same
    // function the lookup uses, or the note could not be found by title. The row id is read under
    // the same guard as the insert, before another writer could use the connection.
    std::int64_t add_note(const std::string& title, Flags f) {
        auto g = lock_conn(*db_);
        EXPECT_TRUE(g.has_value());
        auto r = (*g)->execute(
            "INSERT INTO notes (title, content, title_normalized, is_deleted, is_hidden, "
            "is_scratch, updated_at) VALUES (?1, '', ?2, ?3, ?4, ?5, ?6)",
            title, links::normalize_title(title), f.deleted, f.hidden, f.scratch, f.updated_at);
        EXPECT_TRUE(r.has_value()) << r.error().message;
        return (*g)->last_insert_rowid();
    }
    // An overload instead of a default argument: Flags{} as a default argument would need the
    // member initializers of Flags before the enclosing class is complete.
    std::int64_t add_note(const std::string& title) { return add_note(title, Flags{}); }

    // Ordering by rowid returns the links in the order they were written, so the tests can check
    // order as well as content.
    std::vector<std::int64_t> targets_of(std::int64_t source) {
        auto g = lock_conn(*db_);
        auto rows = (*g)->query_rows<std::int64_t>(
            "SELECT target_id FROM note_links WHERE source_id = ?1 ORDER BY rowid", source);
        EXPECT_TRUE(rows.has_value());
        std::vector<std::int64_t> out;
        for (auto& [t] : *rows) out.push_back(t);
        return out;
    }

    void update_links(std::int64_t source, const std::string& content) {
        auto r = links::update_links_from_content(*db_, source, content);
        ASSERT_TRUE(r.has_value()) << r.error().display();
    }
};

// Three titles normalize to the same text. The one from March is the newest but deleted, so
// February wins over January. Hidden and scratch notes do count when searching by title.
TEST_F(LinksDb, FindByTitleTakesTheNewestNoteThatIsNotDeleted) {
    add_note("Plan", {.updated_at = "2024-01-01 10:00:00"});
    auto newer = add_note("  plan ", {.updated_at = "2024-02-01 10:00:00"});
    add_note("PLAN", {.deleted = true, .updated_at = "2024-03-01 10:00:00"});
    auto hidden = add_note("Secret", {.hidden = true});
    auto scratch = add_note("Draft", {.scratch = true});

    EXPECT_EQ(links::find_note_id_by_title(*db_, "PLAN").value(), newer);
    EXPECT_EQ(links::find_note_id_by_title(*db_, "secret").value(), hidden);
    EXPECT_EQ(links::find_note_id_by_title(*db_, "draft").value(), scratch);
    EXPECT_EQ(links::find_note_id_by_title(*db_, "Missing").value(), std::nullopt);
}

TEST_F(LinksDb, BlankTitleFindsNothingWithoutTouchingTheDatabase) {
    // A note with a blank title exists, so a lookup that did run its query could find a row.
    add_note("");
    // With the lock poisoned, a blank title can still succeed only if it is answered before the
    // lock is taken. The lookup of "x" at the end proves that the lock really is poisoned.
    poison();
    for (const char* title : {"", "   ", "\t\u3000"}) {
        auto r = links::find_note_id_by_title(*db_, title);
        ASSERT_TRUE(r.has_value()) << title;
        EXPECT_EQ(*r, std::nullopt);
    }
    auto r = links::find_note_id_by_title(*db_, "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "poisoned lock: another task failed inside");
}

TEST_F(LinksDb, ResolvesByTitleAndIdSkippingSelfAndRepeats) {
    auto self = add_note("Self");
    auto a = add_note("Alpha");
    auto b = add_note("Beta");
    // Beta is linked first and Alpha second. Self is skipped both by title and by id, the id of
    // Beta repeats a target already taken, and "Nowhere" and 999 match no note. The result is b
    // before a, following the text and not the ids.
    update_links(self, "[[Beta]] [[Self]] [[x|" + std::to_string(self) + "]] [[Alpha]] [[y|" +
                           std::to_string(b) + "]] [[Nowhere]] [[z|999]]");
    EXPECT_EQ(targets_of(self), (std::vector<std::int64_t>{b, a}));
}

TEST_F(LinksDb, IdLinksOnlyReachVisibleNotesAndNeverFallBackToTheTitle) {
    auto source = add_note("Source");
    add_note("Target");  // visible, same title as the hidden one
    // Older than the visible note of the same title, so a fallback to the title would pick the
    // visible one and leave a link behind. The empty result below therefore shows that no fallback
    // took place.
    auto hidden = add_note("Target", {.hidden = true, .updated_at = "2023-01-01 00:00:00"});
    auto scratch = add_note("Scratch", {.scratch = true});
    auto deleted = add_note("Gone", {.deleted = true});
    for (auto id : {hidden, scratch, deleted}) {
        update_links(source, "[[Target|" + std::to_string(id) + "]]");
        EXPECT_TRUE(targets_of(source).empty()) << id;
    }
    // By title, hidden and scratch notes are reachable.
    update_links(source, "[[Scratch]]");
    EXPECT_EQ(targets_of(source), std::vector<std::int64_t>{scratch});
}

TEST_F(LinksDb, ContentWithoutLinksRemovesEveryOutgoingLink) {
    auto source = add_note("Source");
    auto a = add_note("A");
    auto other = add_note("Other");
    update_links(source, "[[A]]");
    update_links(other, "[[A]]");
    ASSERT_EQ(targets_of(source), std::vector<std::int64_t>{a});
    // Text without links must still run the delete, and just for this source: the link from the
    // other note to the same target stays.
    update_links(source, "no links any more");
    EXPECT_TRUE(targets_of(source).empty());
    EXPECT_EQ(targets_of(other), std::vector<std::int64_t>{a});
}

TEST_F(LinksDb, ReplaceSkipsSelfAndRepeatedTargets) {
    auto source = add_note("Source");
    auto a = add_note("A");
    auto b = add_note("B");
    // Passed in directly, without the parser or title lookup, so the skipping seen here is done by
    // the replace itself.
    std::vector<std::int64_t> targets{a, source, a, b};
    ASSERT_TRUE(links::replace_note_links(*db_, source, targets).has_value());
    EXPECT_EQ(targets_of(source), (std::vector<std::int64_t>{a, b}));
}

TEST_F(LinksDb, ReplaceStopsAtAFailingInsertKeepingWhatWentBefore) {
    auto source = add_note("Source");
    auto a = add_note("A");
    auto b = add_note("B");
    ASSERT_TRUE(links::replace_note_links(*db_, source, std::vector<std::int64_t>{b}).has_value());
    // 424242 is no note: the foreign key refuses it after the delete and the
    // first insert have taken effect.
    auto r = links::replace_note_links(*db_, source, std::vector<std::int64_t>{a, 424242, b});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), velmora::ErrorKind::Database);
    // The old link to b was deleted, a was inserted, and the b behind the failing id was never
    // reached. The steps are not rolled back as a unit.
    EXPECT_EQ(targets_of(source), std::vector<std::int64_t>{a});
}

TEST_F(LinksDb, PoisonedLockFailsAndWritesNothing) {
    auto source = add_note("Source");
    auto a = add_note("A");
    update_links(source, "[[A]]");
    poison();
    // The three calls cover text without links, text with a link and a direct replace, and all
    // have run before the first check. The error kind is Custom, which tells a poisoned lock from
    // a failure reported by SQLite.
    for (auto r : {links::update_links_from_content(*db_, source, "nothing"),
                   links::update_links_from_content(*db_, source, "[[A|1]]"),
                   links::replace_note_links(*db_, source, {})}) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), velmora::ErrorKind::Custom);
        EXPECT_EQ(r.error().display(), "poisoned lock: another task failed inside");
    }
    // A fresh handle on the same file still sees the link.
    auto fresh = DbHandle::open(dir_.file("app.db"));
    ASSERT_TRUE(fresh.has_value());
    auto g = lock_conn(**fresh);
    EXPECT_EQ((*g)->query_value<std::int64_t>(
                      "SELECT target_id FROM note_links WHERE source_id = ?1", source)
                  .value(),
              a);
}

}  // namespace
