// The wiki-link commands through the dispatcher: storing a note's links from
// its text or from ids, backlinks and their counts, the link summary with its
// broken links, suggestions and the loose title look-up.
#include <gtest/gtest.h>

#include "database/links.h"
#include "links_fixture.h"

namespace {

using json = nlohmann::ordered_json;
using links_test::LinksTest;
using notes_test::keys_of;

class LinkCommands : public LinksTest {};

TEST_F(LinkCommands, RebuildResolvesEachDistinctTargetOnce) {
    auto a = raw_note("A");
    auto plan = raw_note("Plan");
    auto hidden = raw_note("Secret");
    set_flag(hidden, "is_hidden");
    auto b = raw_note("B");
    // Repeated and re-spaced forms of one title, a self link, an id link to a
    // missing note (the title Plan is not tried), a title link to a hidden
    // note (found), an escaped link inside markup, and a bar that is no id.
    std::string text =
        "[[A]] [[ a ]] <b>[[A]]</b> [[B]] [[Plan|99999]] [[Secret]] "
        "\\[\\[Plan\\]\\] [[Plan|x42]] [[|42]]";
    EXPECT_TRUE(ok("rebuild_note_links", {{"noteId", b}, {"content", text}}).is_null());
    EXPECT_EQ(targets_of(b), (std::vector<std::int64_t>{a, plan, hidden}));

    // An id link finds a visible note only.
    auto id_text = fmt::format("[[x|{}]] [[y|{}]]", a, hidden);
    ok("rebuild_note_links", {{"noteId", b}, {"content", id_text}});
    EXPECT_EQ(targets_of(b), (std::vector<std::int64_t>{a}));

    // A text without links clears the note's links; the stored text is not read.
    ok("rebuild_note_links", {{"noteId", b}, {"content", "no links"}});
    EXPECT_EQ(link_rows(b), 0);
}

TEST_F(LinkCommands, TitleLinksGoToTheNewestLiveNoteOfThatTitle) {
    auto old_one = raw_note("Project  Plan", "", "2024-01-01 00:00:00");
    auto new_one = raw_note("project plan", "", "2024-06-01 00:00:00");
    auto trashed = raw_note("PROJECT PLAN", "", "2025-01-01 00:00:00");
    set_flag(trashed, "is_deleted");
    auto src = raw_note("src");
    ok("rebuild_note_links", {{"noteId", src}, {"content", "[[Project Plan]]"}});
    EXPECT_EQ(targets_of(src), (std::vector<std::int64_t>{new_one}));
    EXPECT_EQ(ok("find_note_id_by_title_loose", {{"title", "  Project   PLAN "}}), new_one);
    EXPECT_TRUE(ok("find_note_id_by_title_loose", {{"title", "   "}}).is_null());
    EXPECT_TRUE(ok("find_note_id_by_title_loose", {{"title", "nothing"}}).is_null());
    (void)old_one;
}

TEST_F(LinkCommands, SyncStoresIdsAsGivenAndStopsAtARefusedId) {
    auto src = raw_note("src");
    auto t1 = raw_note("t1");
    auto t2 = raw_note("t2");
    ok("sync_note_links", {{"sourceId", src}, {"targetIds", {t1, t1, src, t2}}});
    EXPECT_EQ(targets_of(src), (std::vector<std::int64_t>{t1, t2}));

    // A target that names no note is refused by the foreign key, after the
    // delete and the inserts before it have taken effect.
    auto refused = error("sync_note_links", {{"sourceId", src}, {"targetIds", {t2, 999999, t1}}});
    EXPECT_TRUE(refused.starts_with("数据库错误: ")) << refused;
    EXPECT_EQ(targets_of(src), (std::vector<std::int64_t>{t2}));

    ok("sync_note_links", {{"sourceId", src}, {"targetIds", json::array()}});
    EXPECT_EQ(link_rows(src), 0);
    EXPECT_EQ(error("sync_note_links", {{"sourceId", src}}),
              "invalid args `targetIds` for command `sync_note_links`: command sync_note_links "
              "missing required key targetIds");
}

TEST_F(LinkCommands, BacklinksAndCountsShowVisibleLinkingNotesOnly) {
    auto target = raw_note("target");
    auto older = raw_note("older", "", "2024-01-01 00:00:00");
    auto newer = raw_note("newer", "", "2024-03-01 00:00:00");
    auto hidden = raw_note("hidden");
    auto scratch = raw_note("scratch");
    auto trashed = raw_note("trashed");
    for (auto src : {older, newer, hidden, scratch, trashed})
        ok("sync_note_links", {{"sourceId", src}, {"targetIds", {target}}});
    set_flag(hidden, "is_hidden");
    set_flag(scratch, "is_scratch");
    set_flag(trashed, "is_deleted");
    exec("UPDATE note_links SET context = 'ctx' WHERE source_id = ?1", older);

    auto backlinks = ok("get_backlinks", {{"noteId", target}});
    ASSERT_EQ(backlinks.size(), 2u);
    EXPECT_EQ(keys_of(backlinks[0]),
              (std::vector<std::string>{"source_id", "source_title", "context", "updated_at"}));
    EXPECT_EQ(backlinks[0]["source_id"], newer);
    EXPECT_TRUE(backlinks[0]["context"].is_null());
    EXPECT_EQ(backlinks[1]["source_title"], "older");
    EXPECT_EQ(backlinks[1]["context"], "ctx");
    EXPECT_EQ(backlinks[1]["updated_at"], "2024-01-01 00:00:00");

    auto counts = ok("get_backlink_counts", {{"noteIds", {target, target, older}}});
    EXPECT_EQ(counts, json::parse(fmt::format("[[{}, 2]]", target)));
    EXPECT_EQ(ok("get_backlink_counts", {{"noteIds", json::array()}}), json::array());
}

TEST_F(LinkCommands, BacklinkCountsLookAtTheFirst500IdsOnly) {
    auto src = raw_note("src");
    auto first = raw_note("first");
    auto late = raw_note("late");
    ok("sync_note_links", {{"sourceId", src}, {"targetIds", {first, late}}});
    json ids = json::array({first});
    for (int i = 0; i < 599; ++i) ids.push_back(100000 + i);
    ids[550] = late;  // beyond the first 500
    EXPECT_EQ(ok("get_backlink_counts", {{"noteIds", ids}}),
              json::parse(fmt::format("[[{}, 1]]", first)));
}

TEST_F(LinkCommands, SummaryListsOutgoingIncomingAndBrokenLinks) {
    auto note_id = raw_note("me");
    auto out1 = raw_note("out1", "", "2024-01-01 00:00:00");
    auto out2 = raw_note("out2", "", "2024-02-01 00:00:00");
    auto hidden = raw_note("Hidden Target");
    set_flag(hidden, "is_hidden");
    auto in = raw_note("in");
    std::string text =
        fmt::format("[[out1]] [[out2]] [[Gone]] [[ gone ]] [[Plan|{}]] [[Hidden Target]] [[x|{}]]",
                    999999, hidden);
    exec("UPDATE notes SET content = ?1 WHERE id = ?2", text, note_id);
    ok("rebuild_note_links", {{"noteId", note_id}, {"content", text}});
    ok("sync_note_links", {{"sourceId", in}, {"targetIds", {note_id}}});

    auto summary = ok("get_note_link_summary", {{"noteId", note_id}});
    EXPECT_EQ(keys_of(summary), (std::vector<std::string>{"outgoing", "incoming", "broken"}));
    ASSERT_EQ(summary["outgoing"].size(), 2u);  // the hidden note is linked but not shown
    EXPECT_EQ(keys_of(summary["outgoing"][0]),
              (std::vector<std::string>{"id", "title", "updatedAt"}));
    EXPECT_EQ(summary["outgoing"][0]["id"], out2);
    EXPECT_EQ(summary["outgoing"][1]["id"], out1);
    ASSERT_EQ(summary["incoming"].size(), 1u);
    EXPECT_EQ(summary["incoming"][0]["id"], in);
    // A title link to a hidden note is not broken; an id link to it is.
    EXPECT_EQ(summary["broken"], json::parse(R"(["Gone", "Plan", "x"])"));

    // A trashed note keeps its rows but has no stored text to check.
    set_flag(note_id, "is_deleted");
    summary = ok("get_note_link_summary", {{"noteId", note_id}});
    EXPECT_EQ(summary["outgoing"].size(), 2u);
    EXPECT_EQ(summary["broken"], json::array());
}

TEST_F(LinkCommands, SuggestionsMatchTitlesNewestFirstWithTheirFolder) {
    auto f = folder("工作");
    for (int i = 0; i < 12; ++i) {
        auto id =
            raw_note(fmt::format("note {}", i), "", fmt::format("2024-01-{:02} 00:00:00", i + 1));
        if (i == 11) exec("UPDATE notes SET folder_id = ?1 WHERE id = ?2", f, id);
    }
    auto hidden = raw_note("note hidden", "", "2030-01-01 00:00:00");
    set_flag(hidden, "is_hidden");

    auto items = ok("search_link_targets", {{"keyword", "NOTE"}});
    ASSERT_EQ(items.size(), 10u);
    EXPECT_EQ(keys_of(items[0]), (std::vector<std::string>{"id", "title", "folderName"}));
    EXPECT_EQ(items[0]["title"], "note 11");
    EXPECT_EQ(items[0]["folderName"], "工作");
    EXPECT_TRUE(items[1]["folderName"].is_null());

    EXPECT_EQ(ok("search_link_targets", {{"keyword", ""}, {"limit", 3}}).size(), 3u);
    EXPECT_EQ(ok("search_link_targets", {{"keyword", ""}, {"limit", -1}}).size(), 12u);
    EXPECT_EQ(ok("search_link_targets", {{"keyword", "note 1_"}}).size(), 2u);  // 10, 11
    EXPECT_EQ(ok("search_link_targets", {{"keyword", "笔记"}}).size(), 0u);
}

TEST_F(LinkCommands, LinksFollowTheNoteTheyWereResolvedToUntilRebuilt) {
    auto target = raw_note("Old Name");
    auto src = raw_note("src", "[[Old Name]]");
    ok("rebuild_note_links", {{"noteId", src}, {"content", "[[Old Name]]"}});
    ok("update_note", {{"id", target}, {"input", {{"title", "New Name"}, {"content", ""}}}});
    // The row still points at the renamed note, and the backlink shows it.
    EXPECT_EQ(ok("get_backlinks", {{"noteId", target}})[0]["source_id"], src);
    // The stored text now names no note: broken until the text is changed.
    EXPECT_EQ(ok("get_note_link_summary", {{"noteId", src}})["broken"],
              json::parse(R"(["Old Name"])"));
    ok("rebuild_note_links", {{"noteId", src}, {"content", "[[new name]]"}});
    EXPECT_EQ(targets_of(src), (std::vector<std::int64_t>{target}));
}

TEST_F(LinkCommands, FailuresAnswerTheDisplayText) {
    EXPECT_EQ(error("get_backlinks", {}),
              "invalid args `noteId` for command `get_backlinks`: command get_backlinks missing "
              "required key noteId");
    EXPECT_EQ(error("search_link_targets", {{"keyword", 5}}),
              "invalid args `keyword` for command `search_link_targets`: invalid type: integer "
              "`5`, expected a string");
    poison_db();
    EXPECT_EQ(error("get_backlinks", {{"noteId", 1}}), "poisoned lock: another task failed inside");
    EXPECT_EQ(error("rebuild_note_links", {{"noteId", 1}, {"content", "[[x]]"}}),
              "poisoned lock: another task failed inside");
}

}  // namespace

namespace {

TEST(WikiLinkParse, MarkupEscapesAndInvalidBytesReadAsInTheirCleanedText) {
    namespace links = velmora::database::links;
    struct Case {
        std::string text;
        std::vector<std::string> targets;
    } cases[] = {
        {"[<i></i>[x]<b>]", {"x"}},
        {"[[a\\&nbsp;b]]", {"a b"}},
        {"[[\\中]] [[\\[y\\]]]", {"\\中", "[y"}},
        {"[[a\xff]]", {"a\xef\xbf\xbd"}},
        {"[[\\\xff"
         "b]]",
         {"\xef\xbf\xbd"
          "b"}},
        {"[[Ab]] [[aB]] [[ \xc3\x89t\xc3\xa9 ]] [[\xc3\xa9T\xc3\x89]]",
         {"Ab", "\xc3\x89t\xc3\xa9"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const auto& ref : links::parse_wiki_links(c.text)) got.push_back(ref.target);
        EXPECT_EQ(got, c.targets) << c.text;
    }
    EXPECT_EQ(links::normalize_title("  Project\t PLAN \n"), "project plan");
    EXPECT_EQ(links::normalize_title("\xc3\x89T\xc3\x89  \\#1"), "\xc3\xa9t\xc3\xa9 #1");
}

}  // namespace
