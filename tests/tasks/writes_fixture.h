// Task write tests through the program's own dispatcher on a real database
// file: creating tasks, reading their stored columns back, and taking the
// reminder scheduler's pending wake-up.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "state_fixture.h"

namespace tasks_writes_test {

using json = nlohmann::json;

// A stamp no statement writes, to see whether a write touched a row.
inline constexpr const char* kOldStamp = "2000-01-01 00:00:00";

class TaskWritesTest : public test_support::StateCommandTest {
  protected:
    // The new task's id; the wake-up it gives is taken.
    std::int64_t create(json input) {
        auto id = ok("create_task", {{"input", std::move(input)}});
        woken();
        return id.is_number_integer() ? id.get<std::int64_t>() : 0;
    }
    std::int64_t create(const char* title) { return create(json{{"title", title}}); }

    // One column of one task, NULL as none.
    template <class T>
    std::optional<T> column(std::int64_t id, const std::string& name) {
        return value<std::optional<T>>("SELECT " + name + " FROM tasks WHERE id = ?1", id);
    }
    std::optional<std::string> text(std::int64_t id, const std::string& name) {
        return column<std::string>(id, name);
    }
    std::optional<std::int64_t> number(std::int64_t id, const std::string& name) {
        return column<std::int64_t>(id, name);
    }

    std::int64_t count(const std::string& sql) { return value<std::int64_t>(sql); }

    // Marks the row as last changed long ago, so a later write shows.
    void age(std::int64_t id) {
        exec("UPDATE tasks SET updated_at = ?1 WHERE id = ?2", std::string(kOldStamp), id);
    }
    bool touched(std::int64_t id) { return text(id, "updated_at") != kOldStamp; }

    // Whether a wake-up is pending for the reminder scheduler; takes it.
    bool woken() { return state_->reminder_wakeup.wait_for(std::chrono::milliseconds(0)); }
};

}  // namespace tasks_writes_test
