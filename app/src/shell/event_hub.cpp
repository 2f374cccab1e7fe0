// The listener books of the event hub.
#include "shell/event_hub.h"

#include <fmt/format.h>

namespace velmora::shell {

bool is_valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        // Spelled-out ASCII ranges keep the result independent of the locale, and the bytes of a
        // non-ASCII UTF-8 character fail.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

void EventHub::add_page_listener(const std::string& label, const std::string& event,
                                 std::int64_t id) {
    // Missing levels are created on the way. Adding the same id twice leaves one entry, so a
    // single removal ends it.
    pages_[label][event].insert(id);
}

void EventHub::remove_page_listener(const std::string& label, const std::string& event,
                                    std::int64_t id) {
    auto page = pages_.find(label);
    if (page == pages_.end()) return;
    auto ids = page->second.find(event);
    if (ids == page->second.end()) return;
    ids->second.erase(id);
    // page_listens only looks for the event's key, so a set left empty here would still count as
    // listening.
    if (ids->second.empty()) page->second.erase(ids);
}

void EventHub::clear_page(const std::string& label) {
    pages_.erase(label);
}

bool EventHub::page_listens(const std::string& label, const std::string& event) const {
    auto page = pages_.find(label);
    return page != pages_.end() && page->second.contains(event);
}

int EventHub::add_native(std::string event, EventHandler handler) {
    std::lock_guard lock(native_mutex_);
    int id = next_native_id_++;
    // Ids rise and the map is ordered by id, so native_handlers returns the handlers in the order
    // they were added.
    native_.emplace(id, std::make_pair(std::move(event), std::move(handler)));
    return id;
}

void EventHub::remove_native(int id) {
    std::lock_guard lock(native_mutex_);
    native_.erase(id);
}

std::vector<EventHandler> EventHub::native_handlers(const std::string& event) const {
    // The mutex is not recursive: a handler called under it would deadlock on add_native or
    // remove_native. A copy taken before remove_native can still be called after it.
    std::lock_guard lock(native_mutex_);
    std::vector<EventHandler> out;
    for (const auto& [id, entry] : native_)
        if (entry.first == event) out.push_back(entry.second);
    return out;
}

std::string event_dispatch_script(std::string_view event_json, std::string_view payload_json) {
    // The guard makes the script do nothing on a page without the bridge object. Both texts go in
    // unescaped, so each must be one complete JSON value.
    return fmt::format("window.__VL__&&window.__VL__.__dispatch({},{});", event_json, payload_json);
}

}  // namespace velmora::shell
