// Argument readers for the plugins' command handlers. A missing or mistyped
// argument is answered with the same wording the program's own commands use
// ("invalid args `key` for command `cmd`: ..."), so the UI sees one kind of
// argument error whichever side answers.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "shell/plugin.h"
#include "shell/resources.h"

namespace velmora::shell::args {

using Json = nlohmann::json;
template <class T>
using Arg = std::expected<T, std::string>;

inline std::string invalid(const PluginCall& call, std::string_view key, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, call.command, reason);
}

// A JSON integer that is not negative: numbers written by a page arrive as
// unsigned, numbers built in code as signed.
inline std::optional<std::uint64_t> non_negative(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

// A resource id in `v`, when it holds one.
inline std::optional<ResourceId> as_rid(const Json& v) {
    auto n = non_negative(v);
    if (!n || *n > UINT32_MAX) return std::nullopt;
    return static_cast<ResourceId>(*n);
}

// The value under `key`, or null when the payload has none.
inline const Json* find(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &*it;
}

inline const Json* find(const PluginCall& call, std::string_view key) {
    return find(call.args, key);
}

inline Arg<const Json*> required(const PluginCall& call, std::string_view key) {
    const Json* v = find(call, key);
    if (v == nullptr)
        return std::unexpected(invalid(
            call, key, fmt::format("command {} missing required key {}", call.command, key)));
    return v;
}

inline Arg<std::string> text(const PluginCall& call, std::string_view key) {
    auto v = required(call, key);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_string()) return std::unexpected(invalid(call, key, "expected a string"));
    return (*v)->get<std::string>();
}

inline Arg<std::optional<std::string>> opt_text(const PluginCall& call, std::string_view key) {
    const Json* v = find(call, key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_string()) return std::unexpected(invalid(call, key, "expected a string"));
    return v->get<std::string>();
}

inline Arg<bool> boolean(const PluginCall& call, std::string_view key) {
    auto v = required(call, key);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_boolean()) return std::unexpected(invalid(call, key, "expected a boolean"));
    return (*v)->get<bool>();
}

inline Arg<std::optional<bool>> opt_boolean(const PluginCall& call, std::string_view key) {
    const Json* v = find(call, key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_boolean()) return std::unexpected(invalid(call, key, "expected a boolean"));
    return v->get<bool>();
}

inline Arg<std::int64_t> integer(const PluginCall& call, std::string_view key) {
    auto v = required(call, key);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_number_integer()) return std::unexpected(invalid(call, key, "expected i64"));
    return (*v)->get<std::int64_t>();
}

// A resource id: an integer in the id range.
inline Arg<ResourceId> rid(const PluginCall& call, std::string_view key = "rid") {
    auto v = required(call, key);
    if (!v) return std::unexpected(v.error());
    auto id = as_rid(**v);
    if (!id) return std::unexpected(invalid(call, key, "expected a resource id"));
    return *id;
}

// The resource of type T under the id at `key`, or the failure text.
template <class T>
Arg<std::shared_ptr<T>> resource(const PluginCall& call, std::string_view key = "rid") {
    auto id = rid(call, key);
    if (!id) return std::unexpected(id.error());
    auto found = resource_table().get<T>(*id);
    if (!found) return std::unexpected(fmt::format("resource id {} is invalid", *id));
    return found;
}

}  // namespace velmora::shell::args
