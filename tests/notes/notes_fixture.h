// Note command tests: the program's own command table over an application
// state on a fresh database file, with the events the commands send recorded
// the way the shell would deliver them to every window.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "command_invoker.h"
#include "database/mod.h"
#include "state/app_state.h"
#include "state/events.h"
#include "test_support.h"

namespace notes_test {

struct Event {
    std::optional<std::string> target;  // none: every window
    std::string name;
    nlohmann::ordered_json payload;
};

class RecordingSink : public velmora::state::EventSink {
  public:
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::nullopt, std::string(event), payload});
    }
    void emit_to(std::string_view label, std::string_view event,
                 const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(label), std::string(event), payload});
    }
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

// The keys of a JSON object in their order.
inline std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

class NotesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        state_ = std::make_shared<velmora::state::AppState>();
        state_->data_dir = dir_.path().string();
        auto db = velmora::database::DbHandle::open(dir_.file("app.db"));
        ASSERT_TRUE(db.has_value()) << db.error().display();
        state_->db = std::move(*db);
        invoker_.states().manage(state_);
    }

    // One call as the shell makes it, from the window with `label`.
    test_support::CallOutcome call(const std::string& command, nlohmann::json payload,
                                   const std::string& label = "main") {
        test_support::ReplyRecorder recorder;
        auto inv = invoker_.invocation(command, std::move(payload), recorder);
        inv.window_label = label;
        inv.events = &sink_;
        test_support::CallOutcome out;
        out.handled = invoker_.dispatcher().dispatch_command(std::move(inv));
        out.replies_at_return = recorder.count();
        invoker_.runtime().wait_idle();
        out.replies = recorder.replies();
        return out;
    }

    // The answer of a command that must succeed.
    nlohmann::ordered_json ok(const std::string& command,
                              nlohmann::json payload = nlohmann::json::object(),
                              const std::string& label = "main") {
        auto out = call(command, std::move(payload), label);
        EXPECT_TRUE(out.handled) << command;
        if (!out.answered_once()) {
            ADD_FAILURE() << command << " answered " << out.replies.size() << " times";
            return {};
        }
        EXPECT_TRUE(out.answer().ok) << command << ": " << out.answer().json_text;
        return out.answer().ok ? out.answer().value() : nlohmann::ordered_json{};
    }

    // The failure text of a command that must fail.
    std::string error(const std::string& command,
                      nlohmann::json payload = nlohmann::json::object()) {
        auto out = call(command, std::move(payload));
        EXPECT_TRUE(out.handled) << command;
        if (!out.answered_once()) return "<answered " + std::to_string(out.replies.size()) + ">";
        EXPECT_FALSE(out.answer().ok) << command << ": " << out.answer().json_text;
        return out.answer().ok ? "<ok>" : out.answer().error();
    }

    // A note through create_note; its id.
    std::int64_t note(const std::string& title, std::optional<std::int64_t> folder = std::nullopt,
                      const std::string& content = "") {
        nlohmann::json input = {{"title", title}, {"content", content}};
        if (folder) input["folder_id"] = *folder;
        return ok("create_note", {{"input", input}})["id"].get<std::int64_t>();
    }

    std::int64_t folder(const std::string& name, std::optional<std::int64_t> parent = {}) {
        return exec("INSERT INTO folders (name, parent_id) VALUES (?1, ?2)", name, parent);
    }

    // Runs one statement on the main connection and returns the last row id.
    template <class... A>
    std::int64_t exec(const std::string& sql, const A&... args) {
        auto g = velmora::database::lock_conn(*state_->db);
        EXPECT_TRUE(g.has_value());
        if (!g) return 0;
        auto r = (*g)->execute(sql, args...);
        EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().message;
        return (*g)->last_insert_rowid();
    }

    template <class T, class... A>
    T value(const std::string& sql, const A&... args) {
        auto g = velmora::database::lock_conn(*state_->db);
        auto r = (*g)->query_value<T>(sql, args...);
        EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().message;
        return r.value_or(T{});
    }

    void set_updated(std::int64_t id, const std::string& when) {
        exec("UPDATE notes SET updated_at = ?1 WHERE id = ?2", when, id);
    }

    void poison_db() {
        try {
            auto g = velmora::database::lock_conn(*state_->db);
            throw std::runtime_error("task failed while holding the connection");
        } catch (const std::runtime_error&) {
        }
    }

    std::vector<Event> events() const { return sink_.events(); }

    test_support::TempDir dir_;
    test_support::CommandInvoker invoker_;
    std::shared_ptr<velmora::state::AppState> state_;
    RecordingSink sink_;
};

// The ids of a PageResult's items, or of an id array.
inline std::vector<std::int64_t> item_ids(const nlohmann::ordered_json& answer) {
    std::vector<std::int64_t> ids;
    const auto& list = answer.is_object() ? answer.at("items") : answer;
    for (const auto& item : list)
        ids.push_back(item.is_object() ? item.at("id").get<std::int64_t>()
                                       : item.get<std::int64_t>());
    return ids;
}

}  // namespace notes_test
