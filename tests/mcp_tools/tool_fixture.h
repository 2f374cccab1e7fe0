// A notes database at the current schema in a temporary folder, with a
// second connection opened the way the tool server opens its own (read-write,
// foreign keys on, vl_word_count registered) for the tool bodies to run on.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "db_fixture.h"
#include "vl_core/plain_text.h"
#include "vl_core/tool_context.h"

namespace mcp_tools_test {

using nlohmann::json;

class ToolTest : public test_support::DbTest {
  protected:
    void SetUp() override {
        // Migrating a fresh file takes a while; every test starts from a copy
        // of one migrated file.
        std::filesystem::copy_file(template_file(), dir_.file("app.db"));
        DbTest::SetUp();
        auto conn = vl_core::sql::Connection::open(dir_.file("app.db"),
                                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
        ASSERT_TRUE(conn.has_value()) << conn.error().message;
        ASSERT_TRUE(conn->exec_batch("PRAGMA foreign_keys = ON"));
        ASSERT_TRUE(conn->set_busy_timeout(5000));
        ASSERT_TRUE(vl_core::register_word_count_function(*conn));
        ctx_.connection =
            std::make_shared<vl_core::Locked<vl_core::sql::Connection>>(std::move(*conn));
        ctx_.writable = true;
    }

    // Runs a tool body; the text on success.
    std::string ok(vl_core::ToolHandler tool, const json& args = json::object()) {
        auto r = tool(ctx_, args);
        EXPECT_TRUE(r.has_value())
            << args.dump() << " -> " << r.error().code << " " << r.error().message;
        return r.value_or("");
    }

    json ok_json(vl_core::ToolHandler tool, const json& args = json::object()) {
        return json::parse(ok(tool, args));
    }

    // Runs a tool body that must fail; its error.
    vl_core::Error fails(vl_core::ToolHandler tool, const json& args = json::object()) {
        auto r = tool(ctx_, args);
        EXPECT_FALSE(r.has_value()) << args.dump() << " -> " << r.value_or("");
        return r.has_value() ? vl_core::Error{} : r.error();
    }

    // A note with the given columns; returns its id.
    std::int64_t note(const std::string& title, const std::string& content = "",
                      const std::string& extra_columns = "", const std::string& extra_values = "") {
        std::string cols = "title, content, stable_uuid";
        std::string vals = "?1, ?2, lower(hex(randomblob(16)))";
        if (!extra_columns.empty()) {
            cols += ", " + extra_columns;
            vals += ", " + extra_values;
        }
        return exec("INSERT INTO notes (" + cols + ") VALUES (" + vals + ")", title, content);
    }

    // Poisons the tool connection's lock.
    void poison_tool_lock() {
        try {
            auto g = ctx_.connection->lock();
            throw std::runtime_error("failed while holding the tool connection");
        } catch (const std::runtime_error&) {
        }
    }

    vl_core::ToolContext ctx_;

  private:
    static const std::string& template_file() {
        static test_support::TempDir dir;
        static const std::string path = [] {
            std::string file = dir.file("template.db");
            auto db = velmora::database::DbHandle::open(file);
            if (!db) throw std::runtime_error(db.error().display());
            return file;
        }();
        return path;
    }
};

}  // namespace mcp_tools_test
