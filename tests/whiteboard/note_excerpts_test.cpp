// Note card excerpts through the dispatcher.
#include <string>

#include "whiteboard_fixture.h"

namespace whiteboard_test {
namespace {

using Excerpts = WhiteboardTest;

// Asks the dispatcher for the excerpts of a mixed list of notes and compares the answers by
// position. The notes cover text at and over the length limit, markup, an encrypted note, a
// trashed one, a whiteboard and an id without a note. The second test checks how many ids one
// request may carry.
std::string repeat(const std::string& unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
}

TEST_F(Excerpts, OneItemPerIdInOrder) {
    // Each of these characters takes three bytes in UTF-8, so the text is 840 bytes long yet comes
    // back uncut: the limit of 280 counts characters.
    auto exact = note("exact", {}, repeat("字", 280));
    auto longer = note("longer", {}, "**" + repeat("a", 281) + "**");
    auto lines = note("lines", {}, "# Head\n\n- item <b>bold</b>");
    auto sealed = note("sealed", {}, "secret");
    // Only the flag is set and the stored text stays readable, so the placeholder expected below
    // must follow from the flag.
    encrypt(sealed);
    auto trashed = note("trashed", {}, "in the bin");
    ok("delete_note", {{"id", trashed}});
    auto board = whiteboard("board");
    ok("save_whiteboard_scene",
       {{"id", board}, {"scene", scene_with(R"([{"type":"text","text":"on the board"}])")}});

    auto answer = ok("get_note_excerpts",
                     {{"noteIds", {exact, longer, lines, sealed, 9999, trashed, board, exact}}});
    ASSERT_EQ(answer.size(), 8u);
    EXPECT_EQ(notes_test::keys_of(answer[0]),
              (std::vector<std::string>{"note_id", "title", "excerpt", "missing"}));
    EXPECT_EQ(answer[0]["excerpt"], repeat("字", 280));
    EXPECT_EQ(answer[1]["excerpt"], repeat("a", 280) + "…");
    EXPECT_EQ(answer[2]["excerpt"], "Head\nitem bold");
    EXPECT_EQ(answer[3].dump(),
              fmt::format(R"({{"note_id":{},"title":"sealed","excerpt":"🔒 已加密，点击打开",)"
                          R"("missing":false}})",
                          sealed));
    EXPECT_EQ(answer[4].dump(),
              R"({"note_id":9999,"title":"笔记 #9999","excerpt":"（笔记已删除）","missing":true})");
    EXPECT_EQ(answer[5]["excerpt"], "in the bin");
    EXPECT_EQ(answer[6]["excerpt"], "on the board");
    // A repeated id gets its own answer, so callers can match answers to ids by index.
    EXPECT_EQ(answer[7], answer[0]);
}

TEST_F(Excerpts, AtMostTwoHundredIds) {
    // Repeats count towards the limit: 200 copies of one id pass and 201 are refused.
    std::vector<std::int64_t> ids(200, 1);
    EXPECT_EQ(ok("get_note_excerpts", {{"noteIds", ids}}).size(), 200u);
    ids.push_back(1);
    EXPECT_EQ(error("get_note_excerpts", {{"noteIds", ids}}),
              "参数无效: 一次最多取 200 条笔记摘要");
}

}  // namespace
}  // namespace whiteboard_test
