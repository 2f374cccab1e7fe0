// Events to the UI: a named JSON payload sent to every window, or to the
// window with one label. The shell forwards them; tests record them.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace velmora::state {

class EventSink {
  public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
    virtual void emit_to(std::string_view label, std::string_view event,
                         const nlohmann::ordered_json& payload) = 0;
};

}  // namespace velmora::state
