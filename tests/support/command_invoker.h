// Invokes commands through a dispatcher the way the shell does and collects
// the answers. Asynchronous commands are waited for on the runtime, so every
// call returns with whatever its command answered.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "commands/dispatcher.h"
#include "state/registry.h"
#include "state/runtime.h"

namespace test_support {

struct Answer {
    bool ok = false;
    std::string json_text;   // the JSON text handed to the reply handle
    std::thread::id thread;  // where the reply was sent from

    nlohmann::ordered_json value() const { return nlohmann::ordered_json::parse(json_text); }
    // The text of a failure (failures are JSON strings).
    std::string error() const { return nlohmann::json::parse(json_text).get<std::string>(); }
};

struct CallOutcome {
    bool handled = false;
    // Replies that arrived before dispatch_command returned.
    std::size_t replies_at_return = 0;
    std::vector<Answer> replies;

    bool answered_once() const { return replies.size() == 1; }
    const Answer& answer() const { return replies.at(0); }
};

class ReplyRecorder {
  public:
    velmora::commands::Reply reply() {
        return [this](bool ok, std::string text) {
            std::lock_guard lock(mutex_);
            replies_.push_back({ok, std::move(text), std::this_thread::get_id()});
        };
    }
    std::vector<Answer> replies() const {
        std::lock_guard lock(mutex_);
        return replies_;
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return replies_.size();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Answer> replies_;
};

class CommandInvoker {
  public:
    // The program's own command table.
    CommandInvoker() : dispatcher_(runtime_) {}
    // A table of the test's own.
    explicit CommandInvoker(std::vector<velmora::commands::CommandEntry> table)
        : dispatcher_(runtime_, std::move(table)) {}

    velmora::state::StateRegistry& states() { return states_; }
    velmora::state::Runtime& runtime() { return runtime_; }
    velmora::commands::Dispatcher& dispatcher() { return dispatcher_; }
    void set_app(velmora::state::AppHandle* app) { app_ = app; }
    // Where the commands' events go (none by default).
    void set_events(velmora::state::EventSink* events) { events_ = events; }

    velmora::commands::Invocation invocation(
        std::string command, std::variant<nlohmann::json, velmora::commands::RawBytes> payload,
        ReplyRecorder& recorder) {
        velmora::commands::Invocation inv;
        inv.command = std::move(command);
        inv.payload = std::move(payload);
        inv.window_label = "main";
        inv.app = app_;
        inv.events = events_;
        inv.states = &states_;
        inv.reply = recorder.reply();
        return inv;
    }

    CallOutcome call(std::string command, nlohmann::json payload = nlohmann::json::object()) {
        return run(std::move(command), std::move(payload));
    }
    CallOutcome call_bytes(std::string command, std::vector<std::uint8_t> bytes) {
        return run(std::move(command), velmora::commands::RawBytes{std::move(bytes)});
    }

  private:
    CallOutcome run(std::string command,
                    std::variant<nlohmann::json, velmora::commands::RawBytes> payload) {
        ReplyRecorder recorder;
        CallOutcome out;
        out.handled = dispatcher_.dispatch_command(
            invocation(std::move(command), std::move(payload), recorder));
        out.replies_at_return = recorder.count();
        runtime_.wait_idle();
        out.replies = recorder.replies();
        return out;
    }

    // Built before the dispatcher, which keeps a reference to it. Every call
    // waits for the runtime to drain, so no task outlives its call.
    velmora::state::Runtime runtime_{4};
    velmora::state::StateRegistry states_;
    velmora::state::AppHandle* app_ = nullptr;
    velmora::state::EventSink* events_ = nullptr;
    velmora::commands::Dispatcher dispatcher_;
};

}  // namespace test_support
