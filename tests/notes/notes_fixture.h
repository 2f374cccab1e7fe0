// Note command tests: the program's own command table over an application
// state on a fresh database file, with the events the commands send recorded
// the way the shell would deliver them to every window.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database/mod.h"
#include "json_helpers.h"
#include "recording_events.h"
#include "state/app_state.h"
#include "state_fixture.h"
#include "test_support.h"

namespace notes_test {

using test_support::keys_of;

class NotesTest : public test_support::StateCommandTest {
  protected:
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
        return test_support::expect_ok(call(command, std::move(payload), label), command);
    }

    // The failure text of a command that must fail.
    std::string error(const std::string& command,
                      nlohmann::json payload = nlohmann::json::object()) {
        return test_support::expect_error(call(command, std::move(payload)), command);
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

    void set_updated(std::int64_t id, const std::string& when) {
        exec("UPDATE notes SET updated_at = ?1 WHERE id = ?2", when, id);
    }

    std::vector<test_support::RecordedEvent> events() const { return sink_.all(); }

    test_support::RecordingEvents sink_;
};

// The ids of a PageResult's items, or of an id array.
inline std::vector<std::int64_t> item_ids(const nlohmann::ordered_json& answer) {
    return test_support::ids_of(answer.is_object() ? answer.at("items") : answer);
}

}  // namespace notes_test
