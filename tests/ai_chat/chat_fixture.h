// Rows the chat tests start from: a model service, notes and conversations
// on a fresh database file.
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "database/mod.h"
#include "db_helpers.h"
#include "state/events.h"
#include "test_support.h"

namespace test_support {

// A model service row; with `is_default` it becomes the only default (a new
// database holds a seeded service of its own).
inline std::int64_t add_model(velmora::database::DbHandle& db,
                              const std::string& api_url = "http://127.0.0.1:9",
                              const std::string& provider = "openai", bool is_default = true) {
    if (is_default) exec_sql(db, "UPDATE ai_models SET is_default = 0");
    return exec_sql(db,
                    "INSERT INTO ai_models (name, provider, api_url, model_id, is_default) "
                    "VALUES ('m', ?1, ?2, 'test-model', ?3)",
                    provider, api_url, is_default ? 1 : 0);
}

inline std::int64_t add_note(velmora::database::DbHandle& db, const std::string& title,
                             const std::string& content = "") {
    return exec_sql(db, "INSERT INTO notes (title, content) VALUES (?1, ?2)", title, content);
}

inline std::int64_t add_conversation(velmora::database::DbHandle& db, std::int64_t model_id,
                                     const std::string& title = "新对话") {
    return exec_sql(db, "INSERT INTO ai_conversations (title, model_id) VALUES (?1, ?2)", title,
                    model_id);
}

// Records every event with its payload; safe from any thread.
class ChatEvents : public velmora::state::EventSink {
  public:
    struct Event {
        std::string name;
        nlohmann::ordered_json payload;
    };
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), payload});
    }
    void emit_to(std::string_view, std::string_view event,
                 const nlohmann::ordered_json& payload) override {
        emit(event, payload);
    }
    std::vector<Event> all() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<Event> named(std::string_view name) const {
        std::vector<Event> out;
        for (auto& e : all())
            if (e.name == name) out.push_back(e);
        return out;
    }
    // Waits until `count` events of that name have arrived.
    bool wait_for(std::string_view name, std::size_t count = 1) const {
        return wait_until([&] { return named(name).size() >= count; });
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

}  // namespace test_support
