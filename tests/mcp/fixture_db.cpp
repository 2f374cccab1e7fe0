// Creates the notes database that the vl-mcp tests serve: velmora's own
// schema and stores, a few folders, notes, tags, links, tasks and settings.
//   mcp_fixture_db <path of app.db> [key=value ...]
// Each key=value is stored in app_config. Prints the ids of what it made as
// one JSON object on standard output.
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "database/app_config.h"
#include "database/folders.h"
#include "database/mod.h"
#include "database/notes.h"
#include "error.h"

namespace db = velmora::database;

namespace {

// Opens the database at the given path, fills it and returns the ids of the new rows, which main
// prints. Folders and notes go through the stores; flags, links, tags and tasks are then written
// as SQL on the locked connection, using the ids the stores returned. The key=value settings
// follow, and the ids are gathered last. The first step that fails ends the build, and main turns
// its error into exit code 1.
velmora::Result<nlohmann::ordered_json> build(const std::string& path, int argc, char** argv) {
    auto handle = TRY(db::DbHandle::open(path));
    db::DbHandle& h = *handle;

    auto work = TRY(db::folders::insert_folder(h, "工作", std::nullopt));
    auto project = TRY(db::folders::insert_folder(h, "项目", work.id));

    // The word alpha is in the meeting, rust, hidden and trashed notes, so a search for it meets
    // two ordinary notes, one hidden and one deleted.
    auto meeting = TRY(db::notes::create_note(
        h, {"会议纪要 alpha", "<p>讨论 alpha 发布计划和<b>时间表</b></p>", work.id}));
    auto rust = TRY(db::notes::create_note(
        h, {"Rust 学习", "# Rust\n所有权与借用，参见 [[会议纪要 alpha]]", project.id}));
    auto shopping = TRY(db::notes::create_note(h, {"购物清单", "牛奶 鸡蛋 面包", std::nullopt}));
    auto hidden = TRY(db::notes::create_note(h, {"秘密 alpha", "alpha 隐藏内容", std::nullopt}));
    auto trashed = TRY(db::notes::create_note(h, {"旧笔记 alpha", "不要了", std::nullopt}));
    auto sealed = TRY(db::notes::create_note(h, {"加密笔记", "密文", std::nullopt}));
    auto daily = TRY(db::notes::create_note(h, {"今天的日记", "今天写了测试", std::nullopt}));
    TRY(db::notes::soft_delete_note(h, trashed.id));

    {
        // The guard lives only to the end of this block, so the lock is free again before the
        // calls below that take the handle.
        auto guard = TRY(db::lock_conn(h));
        auto& c = guard.conn();
        // Drops the statement's value and wraps its error as an AppError, so that TRY can return
        // it from build.
        auto sql = [](auto r) -> velmora::Result<void> {
            if (!r) return std::unexpected(velmora::AppError::database(r.error()));
            return {};
        };
        TRY(sql(c.execute("UPDATE notes SET is_hidden = 1 WHERE id = ?1", hidden.id)));
        // Only the flag changes; the content stays the text given to create_note.
        TRY(sql(c.execute("UPDATE notes SET is_encrypted = 1 WHERE id = ?1", sealed.id)));
        // The date is the local day of the run, so it differs from one run to the next.
        TRY(
            sql(c.execute("UPDATE notes SET is_daily = 1, daily_date = date('now', 'localtime') "
                          "WHERE id = ?1",
                          daily.id)));
        TRY(sql(c.execute("INSERT INTO note_links (source_id, target_id) VALUES (?1, ?2)", rust.id,
                          meeting.id)));
        TRY(sql(c.execute("INSERT INTO tags (name) VALUES ('工作'), ('学习')")));
        TRY(
            sql(c.execute("INSERT INTO note_tags (note_id, tag_id) "
                          "SELECT ?1, id FROM tags WHERE name = '工作'",
                          meeting.id)));
        // With no WHERE, rust gets every tag in the table, so this has to follow the tag insert.
        TRY(sql(
            c.execute("INSERT INTO note_tags (note_id, tag_id) SELECT ?1, id FROM tags", rust.id)));
        TRY(
            sql(c.execute("INSERT INTO tasks (title, description, priority, due_date) "
                          "VALUES ('写周报', '本周进展', 0, '2030-01-31')")));
        // last_insert_rowid() is the task inserted just above, which becomes the parent. Another
        // insert between the two would change it.
        TRY(
            sql(c.execute("INSERT INTO tasks (title, priority, parent_task_id) "
                          "VALUES ('收集数据', 1, last_insert_rowid())")));
        TRY(
            sql(c.execute("INSERT INTO tasks (title, status, completed_at) "
                          "VALUES ('已完成的任务', 1, datetime('now', 'localtime'))")));
    }

    for (int i = 2; i < argc; ++i) {
        std::string setting = argv[i];
        // The split is at the first '=', so "a=b=c" stores "b=c" under "a". An argument without
        // one ends the build after the notes are already made.
        auto eq = setting.find('=');
        if (eq == std::string::npos)
            return std::unexpected(
                velmora::AppError::invalid_input("expected key=value: " + setting));
        TRY(db::app_config::set_value(h, setting.substr(0, eq), setting.substr(eq + 1)));
    }

    // Takes the lock itself, so it is called while no other guard is held.
    auto stable = [&](std::int64_t id) -> velmora::Result<std::string> {
        auto guard = TRY(db::lock_conn(h));
        auto v = guard.conn().query_value<std::string>(
            "SELECT stable_uuid FROM notes WHERE id = ?1", id);
        if (!v) return std::unexpected(velmora::AppError::database(v.error()));
        return *v;
    };
    nlohmann::ordered_json out;
    out["folders"] = {{"work", work.id}, {"project", project.id}};
    out["notes"] = {{"meeting", meeting.id}, {"rust", rust.id},       {"shopping", shopping.id},
                    {"hidden", hidden.id},   {"trashed", trashed.id}, {"sealed", sealed.id},
                    {"daily", daily.id}};
    out["stable"] = {{"meeting", TRY(stable(meeting.id))}};
    {
        auto guard = TRY(db::lock_conn(h));
        auto task =
            guard.conn().query_value<std::int64_t>("SELECT id FROM tasks WHERE title = '写周报'");
        // Nothing here inserts templates; this relies on rows present once the database is open.
        auto templ = guard.conn().query_value<std::int64_t>("SELECT min(id) FROM note_templates");
        if (!task || !templ) return std::unexpected(velmora::AppError::custom("fixture ids"));
        out["tasks"] = {{"weekly", *task}};
        out["templates"] = {{"first", *templ}};
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: mcp_fixture_db <app.db> [key=value ...]\n";
        return 2;
    }
    auto out = build(argv[1], argc, argv);
    if (!out) {
        std::cerr << "mcp_fixture_db: " << out.error().display() << "\n";
        return 1;
    }
    // Standard output carries only the JSON, as usage and errors go to standard error.
    std::cout << out->dump() << "\n";
    return 0;
}
