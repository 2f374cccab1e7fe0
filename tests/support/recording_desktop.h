// A recording desktop for scheduler tests: the window shell, the
// notification service and the event sink of the application state.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/desktop_notifier.h"
#include "state/events.h"
#include "state/window_shell.h"

namespace test_support {

using velmora::state::WebviewWindowOptions;

// The desktop as the reminder and push schedulers see it: windows,
// notifications and events, every window request recorded in order.
class RecordingDesktop : public velmora::state::WindowShell,
                         public velmora::state::DesktopNotifier,
                         public velmora::state::EventSink {
  public:
    struct Notification {
        std::string title, body;
    };
    struct Event {
        std::string name;
        nlohmann::ordered_json payload;
    };

    // True when a window of that label is open here, through create_window() or open_window(); the
    // request is recorded in both cases.
    bool bring_to_front(std::string_view label) override { return window_call("front:", label); }
    bool set_always_on_top(std::string_view label, bool on_top) override {
        return window_call(on_top ? "on-top:" : "not-on-top:", label);
    }
    bool request_user_attention(std::string_view label,
                                velmora::state::UserAttention level) override {
        // Any level other than Critical is recorded with the plain "attention:" prefix.
        const char* name =
            level == velmora::state::UserAttention::Critical ? "attention-critical:" : "attention:";
        return window_call(name, label);
    }
    // Records the reason, not a window label, and leaves windows_ as it is: "main" does not become
    // open through this call.
    void show_main_window(std::string_view reason) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("show-main:" + std::string(reason));
    }
    std::expected<void, std::string> create_window(const WebviewWindowOptions& wanted) override {
        std::lock_guard lock(mutex_);
        // Recorded before the refusal is looked at, so a refused window still shows in calls() as
        // an attempt, while windows() lacks it.
        calls_.push_back("create:" + wanted.label);
        if (refusal_) return std::unexpected(*refusal_);
        // emplace keeps an existing entry: a second request for an open label succeeds and is
        // recorded, but windows() still holds the first options.
        windows_.emplace(wanted.label, wanted);
        return {};
    }

    void notify(std::string_view title, std::string_view body) override {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            if (notifications_in_calls_) calls_.push_back("notify:" + std::string(title));
            notifications_.push_back({std::string(title), std::string(body)});
            // The hook is copied under the lock and run after its release. mutex_ is not
            // recursive, so a hook that calls back into this object, for instance notifications()
            // or emit(), would deadlock if it ran inside the block.
            hook = on_notify_;
        }
        if (hook) hook();
    }

    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), payload});
    }
    void emit_to(std::string_view, std::string_view event,
                 const nlohmann::ordered_json& payload) override {
        // The target window is dropped, so events() cannot tell a targeted event from a broadcast
        // one. emit() takes the lock, so it must not be held here.
        emit(event, payload);
    }

    // ---- the test's side ----
    // Notifications also join calls() ("notify:{title}"), in order with the
    // window requests.
    void record_notifications_in_calls() {
        std::lock_guard lock(mutex_);
        notifications_in_calls_ = true;
    }
    // Makes a label count as open without an entry in calls(), for a window that exists before the
    // part under test runs.
    void open_window(const std::string& label) {
        std::lock_guard lock(mutex_);
        windows_.emplace(label, WebviewWindowOptions{});
    }
    // Holds for every later create_window(); clear() does not lift it.
    void refuse_windows(std::string why) {
        std::lock_guard lock(mutex_);
        refusal_ = std::move(why);
    }
    // Runs inside notify(), after it was recorded: work that happens while a
    // tick is showing its reminders.
    void on_notify(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        on_notify_ = std::move(hook);
    }
    std::vector<Notification> notifications() const {
        std::lock_guard lock(mutex_);
        return notifications_;
    }
    std::vector<std::string> notification_titles() const {
        std::vector<std::string> titles;
        // notifications() locks and returns a copy, so this loop runs without the lock; taking it
        // here as well would deadlock.
        for (const auto& n : notifications()) titles.push_back(n.title);
        return titles;
    }
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::map<std::string, WebviewWindowOptions> windows() const {
        std::lock_guard lock(mutex_);
        return windows_;
    }
    // Empties the three records only. Open windows, the refusal, the hook and the choice to record
    // notifications in calls() stay, so a test can set up once and check each step apart.
    void clear() {
        std::lock_guard lock(mutex_);
        notifications_.clear();
        events_.clear();
        calls_.clear();
    }

  private:
    // Records first, then answers whether the label is open: "front:" with label "main" adds
    // "front:main" and gives false while no such window is in windows_. Takes the lock itself, so
    // callers must not hold it.
    bool window_call(const char* name, std::string_view label) {
        std::lock_guard lock(mutex_);
        calls_.push_back(name + std::string(label));
        return windows_.count(std::string(label)) > 0;
    }

    // Guards all the fields below; mutable so that the const getters can lock it.
    mutable std::mutex mutex_;
    std::map<std::string, WebviewWindowOptions> windows_;
    std::optional<std::string> refusal_;
    std::function<void()> on_notify_;
    bool notifications_in_calls_ = false;
    std::vector<Notification> notifications_;
    std::vector<Event> events_;
    std::vector<std::string> calls_;
};

}  // namespace test_support
