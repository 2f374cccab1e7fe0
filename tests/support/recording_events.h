// An event sink for tests: every event emitted while it lives, with its
// payload, in order; safe to emit into from several threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/events.h"

namespace test_support {

struct RecordedEvent {
    std::string name;
    nlohmann::ordered_json payload;
    std::optional<std::string> window;  // the one window it was sent to; none: every window
};

class RecordingEvents : public velmora::state::EventSink {
  public:
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), payload, std::nullopt});
    }
    void emit_to(std::string_view window, std::string_view event,
                 const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), payload, std::string(window)});
    }
    std::vector<RecordedEvent> all() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // The payloads of one event name, in order.
    std::vector<nlohmann::ordered_json> named(std::string_view name) const {
        std::lock_guard lock(mutex_);
        std::vector<nlohmann::ordered_json> out;
        for (const auto& e : events_)
            if (e.name == name) out.push_back(e.payload);
        return out;
    }
    std::size_t count(std::string_view name) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(
            std::count_if(events_.begin(), events_.end(),
                          [&](const RecordedEvent& e) { return e.name == name; }));
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<RecordedEvent> events_;
};

}  // namespace test_support
