// The tool server core below the transports: opening tool connections, the
// whitelist setting, releasing a connection under a live server, and the
// schema member order of the desktop program's servers.
#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"
#include "vl_core/core_server.h"
#include "vl_core/tool_connection.h"

namespace {

using test_support::TempDir;
using vl_core::CoreServer;
using vl_core::WhitelistSetting;

// A database with only the settings table.
std::string settings_db(const TempDir& dir, const char* whitelist_sql_value) {
    std::string path = dir.file("app.db");
    // The connection is local to this helper, so it is closed before a test opens the path itself.
    auto conn = vl_core::sql::Connection::open(path, vl_core::sql::kOpenReadWriteCreate);
    EXPECT_TRUE(conn);
    // The value column has no declared type, so SQLite stores each literal as the type it was
    // written in. The whitelist cases rely on that.
    EXPECT_TRUE(conn->exec_batch("CREATE TABLE app_config (key TEXT PRIMARY KEY, value)"));
    // A null pointer leaves the table empty, while the string "NULL" stores a row whose value is
    // NULL. The literal goes into the statement as it stands, so text must bring its own single
    // quotes.
    if (whitelist_sql_value) {
        EXPECT_TRUE(conn->exec_batch(std::string("INSERT INTO app_config VALUES "
                                                 "('mcp_tool_whitelist', ") +
                                     whitelist_sql_value + ")"));
    }
    return path;
}

TEST(ToolConnection, OpenNeverCreatesAFileAndReportsThePath) {
    TempDir dir;
    for (bool writable : {false, true}) {
        std::string path = dir.file("missing.db");
        auto conn = vl_core::open_connection(path, writable);
        ASSERT_FALSE(conn);
        EXPECT_EQ(conn.error().message, "打开 SQLite 失败: " + path);
        EXPECT_TRUE(conn.error().cause.has_value());
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    // SQLite takes paths as C strings that end at the first NUL, so passed on as it is this one
    // would name the file "a". The message must still carry the whole string.
    std::string with_nul = dir.file("a") + std::string(1, '\0') + "b";
    auto conn = vl_core::open_connection(with_nul, true);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message, "打开 SQLite 失败: " + with_nul);
}

TEST(ToolConnection, ReadOnlyOrWritableWithForeignKeysAndWordCount) {
    TempDir dir;
    std::string path = settings_db(dir, nullptr);
    auto ro = vl_core::open_connection(path, false);
    ASSERT_TRUE(ro);
    // SQLite keeps this setting per connection, so the 1 belongs to the connection just opened and
    // not to anything settings_db left in the file.
    EXPECT_EQ(ro->query_value<std::int64_t>("PRAGMA foreign_keys").value(), 1);
    // The function is not built into SQLite, so the connection has to register it. Two Chinese
    // characters count one each and the Latin word one more, which makes 3.
    EXPECT_EQ(ro->query_value<std::int64_t>("SELECT vl_word_count('两个 words', 0)").value(), 3);
    // The same statement succeeds on the writable connection below, so it is the write that fails
    // here and not the SQL.
    EXPECT_FALSE(ro->execute("INSERT INTO app_config VALUES ('a', 'b')"));
    auto rw = vl_core::open_connection(path, true);
    ASSERT_TRUE(rw);
    EXPECT_TRUE(rw->execute("INSERT INTO app_config VALUES ('a', 'b')"));
    // A writer zeroes what it frees, like the desktop program's connection.
    EXPECT_EQ(rw->query_value<std::int64_t>("PRAGMA secure_delete").value(), 1);
}

TEST(ToolWhitelist, SettingStates) {
    using State = WhitelistSetting::State;
    // A list with no usable name counts as Absent, not as an empty set of Names, while one element
    // that is no string makes the whole setting Unreadable. In the Names case the second "a" and
    // the empty string drop out but " a" keeps its space, so five entries give three names.
    struct Case {
        const char* value;  // SQL literal; nullptr: no row
        State state;
        std::set<std::string> names;
    } cases[] = {
        {nullptr, State::Absent, {}},
        {"NULL", State::Absent, {}},
        {"'null'", State::Absent, {}},
        {"'[]'", State::Absent, {}},
        {"'[\"\", \"\"]'", State::Absent, {}},
        {"' [\"b\", \"a\", \"a\", \"\", \" a\"] '", State::Names, {"a", "b", " a"}},
        {"'not json'", State::Unreadable, {}},
        {"'\"search_notes\"'", State::Unreadable, {}},
        {"'{\"a\": 1}'", State::Unreadable, {}},
        {"'[\"a\", 3]'", State::Unreadable, {}},
        {"'[\"a\", null]'", State::Unreadable, {}},
        {"X'5B5D'", State::Unreadable, {}},
        {"42", State::Unreadable, {}},
    };
    for (const auto& c : cases) {
        // Declared before the connection, the directory is destroyed after it.
        TempDir dir;
        auto shared = vl_core::open_shared_connection(settings_db(dir, c.value), false);
        ASSERT_TRUE(shared);
        WhitelistSetting s = vl_core::read_tool_whitelist(*shared);
        EXPECT_EQ(s.state, c.state) << (c.value ? c.value : "no row");
        EXPECT_EQ(s.names, c.names) << (c.value ? c.value : "no row");
    }
}

TEST(ToolWhitelist, UnreadableSettingKeepsOnlyTheReadTools) {
    TempDir dir;
    auto shared = vl_core::open_shared_connection(settings_db(dir, "'oops'"), true);
    ASSERT_TRUE(shared);
    auto whitelist = vl_core::load_tool_whitelist(*shared);
    ASSERT_TRUE(whitelist);
    // The server is created writable, so the write tools can be missing only because of the
    // whitelist.
    auto server = CoreServer::create(*shared, true, whitelist);
    auto names = server.tools().names();
    // The catalogue has 30 tools, 14 of them writing, which leaves 16.
    EXPECT_EQ(names.size(), 16u);
    for (const auto& name : names) EXPECT_FALSE(vl_core::is_write_tool(name)) << name;
    EXPECT_TRUE(server.tools().find("ping"));

    // A missing table (a database error) restricts just the same.
    TempDir empty;
    auto bare = vl_core::open_shared_connection(settings_db(empty, nullptr), true);
    ASSERT_TRUE(bare);
    // With the table still there but empty, the setting would read as Absent. The guard is a
    // temporary that ends with this statement, so the lock is free again for the read below.
    ASSERT_TRUE((*bare)->lock().value()->exec_batch("DROP TABLE app_config"));
    EXPECT_EQ(vl_core::read_tool_whitelist(*bare).state, WhitelistSetting::State::Unreadable);
}

TEST(CoreServerCore, ReleaseClosesTheFileWhileTheServerKeepsServing) {
    TempDir dir;
    // list_tags is whitelisted, so its failure after the release comes from the connection and not
    // from a tool left out.
    std::string path = settings_db(dir, "'[\"list_tags\"]'");
    auto shared = vl_core::open_shared_connection(path, false);
    ASSERT_TRUE(shared);
    auto server = CoreServer::create(*shared, false, vl_core::load_tool_whitelist(*shared));
    ASSERT_TRUE(vl_core::release_connection(*shared));
    {
        // The block gives the lock back before the requests below. SQLite reports an empty
        // filename for a database without a file, such as one in memory.
        auto guard = (*shared)->lock();
        ASSERT_TRUE(guard);
        EXPECT_STREQ(sqlite3_db_filename((**guard).raw(), "main"), "");
    }
    auto ping = server.handle_request("tools/call",
                                      {{"name", "ping"}, {"arguments", nlohmann::json::object()}});
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->dump(),
              R"j({"content":[{"type":"text","text":"pong (vl-core v1.0.0)"}],"isError":false})j");
    // The failure arrives as an error with a code, not as a result with isError set.
    auto tags = server.handle_request("tools/call", {{"name", "list_tags"}});
    ASSERT_FALSE(tags);
    EXPECT_EQ(tags.error().code, vl_core::kInternalError);

    // A fresh connection behind the same lock serves again.
    **(*shared)->lock() = vl_core::open_connection(path, false).value();
    EXPECT_EQ(vl_core::read_tool_whitelist(*shared).state, WhitelistSetting::State::Names);
}

TEST(CoreServerCore, PoisonedLockFailsToolsButNotPing) {
    TempDir dir;
    auto shared = vl_core::open_shared_connection(settings_db(dir, nullptr), false);
    ASSERT_TRUE(shared);
    try {
        // The exception destroys the guard while the stack unwinds, and that poisons the lock for
        // every later user.
        auto guard = (*shared)->lock();
        throw std::runtime_error("a task failed while holding the lock");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(vl_core::read_tool_whitelist(*shared).state, WhitelistSetting::State::Unreadable);
    auto server = CoreServer::create(*shared, false, std::nullopt);
    EXPECT_TRUE(server.handle_request("tools/call", {{"name", "ping"}}));
    auto released = vl_core::release_connection(*shared);
    ASSERT_FALSE(released);
    EXPECT_EQ(released.error().message, "db lock: poisoned lock: another task failed inside");
}

TEST(CoreServerCore, SchemaMemberOrderFollowsTheServer) {
    TempDir dir;
    auto shared = vl_core::open_shared_connection(settings_db(dir, nullptr), false);
    ASSERT_TRUE(shared);
    // The schemas are compared as dumped text because the order of the members is the thing under
    // test. A tool that is not listed gives an empty string, which matches neither expectation.
    auto schema_of = [&](vl_core::MemberOrder order) {
        auto server = CoreServer::create(*shared, false, std::nullopt, order);
        auto list = server.handle_request("tools/list", nlohmann::json::object()).value();
        for (const auto& tool : list["tools"])
            if (tool["name"] == "get_backlinks") return tool["inputSchema"].dump();
        return std::string();
    };
    EXPECT_EQ(
        schema_of(vl_core::MemberOrder::Insertion),
        R"j({"type":"object","properties":{"id":{"type":"integer","format":"int64",)j"
        R"j("description":"目标笔记 id（要查\"哪些笔记链接到了我\"）"}},"required":["id"],)j"
        R"j("title":"GetBacklinksArgs","$schema":"https://json-schema.org/draft/2020-12/schema"})j");
    // Sorting reaches the nested objects too: "description", "format", "type" inside id. "$schema"
    // comes first because '$' sorts before the letters.
    EXPECT_EQ(
        schema_of(vl_core::MemberOrder::ByName),
        R"j({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{"id":{)j"
        R"j("description":"目标笔记 id（要查\"哪些笔记链接到了我\"）","format":"int64",)j"
        R"j("type":"integer"}},"required":["id"],"title":"GetBacklinksArgs","type":"object"})j");
}

TEST(CoreServerCore, CatalogueListingIsFullAndSorted) {
    auto listed = vl_core::tool_router().list();
    ASSERT_EQ(listed.size(), 30u);
    EXPECT_EQ(listed.front().name, "add_tag_to_note");
    EXPECT_EQ(listed.back().name, "update_task");
    // Strictly less, so a duplicate name fails as well as a wrong order.
    for (std::size_t i = 1; i < listed.size(); ++i) EXPECT_LT(listed[i - 1].name, listed[i].name);
    int writes = 0;
    for (const auto& e : listed) {
        bool write = vl_core::is_write_tool(e.name);
        writes += write;
        // The comparison works both ways: a write tool must carry the note in its description, and
        // a read tool must not.
        EXPECT_EQ(e.description.find("仅 --writable 模式可用") != std::string::npos, write)
            << e.name;
    }
    EXPECT_EQ(writes, 14);
    // Tables share the schema objects.
    EXPECT_EQ(vl_core::tool_router().find("get_note")->schema_by_name,
              vl_core::tool_router().find("get_note")->schema_by_name);
}

}  // namespace
