// The sync commands of one device through the program's own dispatcher, the
// way its window calls them: the device's state and application handle are
// registered as the shell registers them, answers are the replies' JSON, and
// the events of its runs go to the device's recording sink.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "command_invoker.h"
#include "database/sync_v1_backends.h"
#include "engine_fixture.h"
#include "state/events.h"
#include "state_fixture.h"
#include "store_factory.h"

namespace test_support {

class DeviceCommands {
  public:
    // The device outlives its commands.
    explicit DeviceCommands(Device& device) {
        invoker_.states().manage(device.shared_state());
        invoker_.set_app(&device.app());
        invoker_.set_events(&device.events());
    }
    DeviceCommands(const DeviceCommands&) = delete;
    DeviceCommands& operator=(const DeviceCommands&) = delete;

    // The answer's JSON of a command that must succeed.
    nlohmann::ordered_json ok(const std::string& command,
                              nlohmann::json payload = nlohmann::json::object()) {
        return expect_ok(invoker_.call(command, std::move(payload)), command);
    }
    // The failure text of a command that must fail.
    std::string error(const std::string& command,
                      nlohmann::json payload = nlohmann::json::object()) {
        return expect_error(invoker_.call(command, std::move(payload)), command);
    }

    // Dispatches without waiting, the run's events going to `events`; the
    // answer comes to `recorder`.
    void dispatch(const std::string& command, nlohmann::json payload, ReplyRecorder& recorder,
                  velmora::state::EventSink* events = nullptr) {
        auto inv = invoker_.invocation(command, std::move(payload), recorder);
        inv.events = events;
        ASSERT_TRUE(invoker_.dispatcher().dispatch_command(std::move(inv)));
    }

    // A backend row of the store's root made by sync_v1_create_backend, with
    // the secrets in the clear as the settings page sends them; its id.
    std::int64_t create_backend(const StoreRoot& root, bool enabled = true) {
        const nlohmann::json input = {
            {"kind", std::string(velmora::database::sync_v1::kind_text(root.kind))},
            {"name", "store"},
            {"configJson", root.config_json()},
            {"enabled", enabled}};
        auto id = ok("sync_v1_create_backend", {{"input", input}});
        return id.is_number_integer() ? id.get<std::int64_t>() : -1;
    }

    CommandInvoker& invoker() { return invoker_; }

  private:
    CommandInvoker invoker_;
};

}  // namespace test_support
