// Who listens for which event: the pages (per window label, by the id the
// page's bridge chose) and the native listeners of App::listen. The hub only
// keeps the books; the app delivers. Page listeners are main-thread only;
// native listeners may be added and removed from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/app.h"

namespace velmora::shell {

// True for the event names pages and native code may use: non-empty, made of
// ASCII letters, digits and "-", "/", ":", "_" ("updater://state").
bool is_valid_event_name(std::string_view name);

class EventHub {
  public:
    // ---- page listeners (main thread) ----
    void add_page_listener(const std::string& label, const std::string& event, std::int64_t id);
    void remove_page_listener(const std::string& label, const std::string& event, std::int64_t id);
    // A page that is replaced (reload, navigation) or a closed window.
    void clear_page(const std::string& label);
    bool page_listens(const std::string& label, const std::string& event) const;

    // ---- native listeners (any thread) ----
    int add_native(std::string event, EventHandler handler);
    void remove_native(int id);
    // The handlers of `event`, copied out so they run without the lock.
    std::vector<EventHandler> native_handlers(const std::string& event) const;

  private:
    // label -> event -> ids
    std::map<std::string, std::map<std::string, std::set<std::int64_t>>> pages_;

    mutable std::mutex native_mutex_;
    std::map<int, std::pair<std::string, EventHandler>> native_;  // guarded by native_mutex_
    int next_native_id_ = 1;                                      // guarded by native_mutex_
};

// The script that hands one event to the page's bridge. `event_json` and
// `payload_json` are JSON texts (JSON is valid JavaScript).
std::string event_dispatch_script(std::string_view event_json, std::string_view payload_json);

}  // namespace velmora::shell
