// The permission checker of the shell and plugin commands, and the glob
// matching of window labels and scope values. The grants are fixed at build
// time; the checker is pure so that every decision can be tested without a
// window.
#include <cstdio>
#include <cstdlib>
#include <set>

#include "shell/config_data.h"
#include "shell/permission_data.h"

namespace velmora::shell {
namespace {

using nlohmann::json;

// Whole-text glob match. "**" is any run; "*" is any run, or with
// `star_stops_at_slash` any run without "/". Every other character is literal.
// Dynamic programming over the value keeps it linear in the value's length per
// pattern token, whatever the pattern.
bool glob_match(std::string_view pattern, std::string_view value, bool star_stops_at_slash) {
    const std::size_t n = value.size();
    std::vector<char> cur(n + 1, 0), next(n + 1, 0);
    cur[0] = 1;
    std::size_t i = 0;
    while (i < pattern.size()) {
        std::fill(next.begin(), next.end(), 0);
        if (pattern[i] == '*') {
            std::size_t run = 0;
            while (i + run < pattern.size() && pattern[i + run] == '*') ++run;
            i += run;
            bool any = run >= 2 || !star_stops_at_slash;
            for (std::size_t j = 0; j <= n; ++j) {
                next[j] = cur[j] || (j > 0 && next[j - 1] && (any || value[j - 1] != '/'));
            }
        } else {
            char c = pattern[i++];
            for (std::size_t j = 0; j < n; ++j) next[j + 1] = cur[j] && value[j] == c;
        }
        std::swap(cur, next);
    }
    return cur[n] != 0;
}

std::string refusal(std::string_view key, std::string_view label) {
    return std::string(key) + " not allowed on window " + std::string(label);
}

// "plugin:opener|open_url" -> "opener"
std::string_view plugin_of(std::string_view key) {
    constexpr std::string_view prefix = "plugin:";
    std::string_view rest = key.substr(prefix.size());
    return rest.substr(0, rest.find('|'));
}

int group_number(const std::string& key) {
    std::size_t used = 0;
    int n = std::stoi(key, &used);
    if (used != key.size()) throw std::invalid_argument("group or scope key \"" + key + "\"");
    return n;
}

std::vector<json> scope_values(const json& scope, const std::string& where) {
    if (!scope.at("deny").empty())
        throw std::invalid_argument(where + ": denied scope values are not supported");
    std::vector<json> allow;
    for (const json& v : scope.at("allow")) {
        if (!v.is_object() || v.size() != 1 || !(v.contains("url") || v.contains("path")) ||
            !v.begin()->is_string())
            throw std::invalid_argument(where + ": a scope value is one \"url\" or \"path\" text");
        allow.push_back(v);
    }
    return allow;
}

PermissionData parse(std::string_view text) {
    json doc = json::parse(text);
    PermissionData data;
    // Only the program's own pages ever reach the command bridge.
    if (doc.at("context").get<std::string>() != "local")
        throw std::invalid_argument("only the local context is supported");
    for (auto& [key, patterns] : doc.at("groups").items()) {
        auto list = patterns.get<std::vector<std::string>>();
        for (auto& p : list)
            if (p.empty()) throw std::invalid_argument("empty window pattern in group " + key);
        data.groups[group_number(key)] = std::move(list);
    }
    for (auto& [key, scope] : doc.at("commandScopes").items())
        data.command_scopes[group_number(key)] = scope_values(scope, "command scope " + key);
    for (auto& [plugin, scope] : doc.at("globalScopes").items())
        data.global_scopes[plugin] = scope_values(scope, "global scope of " + plugin);
    for (const json& entry : doc.at("grants")) {
        auto plugin = entry.at("plugin").get<std::string>();
        std::optional<int> scope;
        if (entry.contains("scope")) {
            scope = entry.at("scope").get<int>();
            if (!data.command_scopes.count(*scope))
                throw std::invalid_argument("unknown command scope " + std::to_string(*scope));
        }
        for (int group : entry.at("groups").get<std::vector<int>>()) {
            if (!data.groups.count(group))
                throw std::invalid_argument("unknown group " + std::to_string(group));
            for (auto& command : entry.at("commands").get<std::vector<std::string>>())
                data.grants["plugin:" + plugin + "|" + command].push_back({group, scope});
        }
    }
    return data;
}

}  // namespace

bool label_pattern_matches(std::string_view pattern, std::string_view label) {
    return glob_match(pattern, label, false);
}

bool scope_pattern_matches(std::string_view pattern, std::string_view value, bool is_path) {
    return glob_match(pattern, value, is_path);
}

bool scope_allows(const std::vector<json>& allow, std::string_view member, std::string_view value) {
    const std::string key(member);
    for (const json& v : allow) {
        auto it = v.find(key);
        if (it == v.end() || !it->is_string()) continue;
        if (scope_pattern_matches(it->get_ref<const std::string&>(), value, key == "path"))
            return true;
    }
    return false;
}

std::expected<PermissionData, std::string> parse_permissions(std::string_view json_text) {
    try {
        return parse(json_text);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<std::vector<json>, std::string> DataPermissionSet::check(
    std::string_view key, std::string_view label) const {
    if (!key.starts_with("plugin:")) return std::vector<json>{};  // an application command

    auto found = data_.grants.find(std::string(key));
    if (found == data_.grants.end()) return std::unexpected(refusal(key, label));

    bool kept = false;
    std::vector<json> allow;
    std::set<int> scopes_seen;
    for (const PermissionGrant& grant : found->second) {
        const auto& patterns = data_.groups.at(grant.group);
        bool matches = std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) {
            return label_pattern_matches(p, label);
        });
        if (!matches) continue;
        kept = true;
        if (grant.scope && scopes_seen.insert(*grant.scope).second) {
            const auto& values = data_.command_scopes.at(*grant.scope);
            allow.insert(allow.end(), values.begin(), values.end());
        }
    }
    if (!kept) return std::unexpected(refusal(key, label));

    if (auto global = data_.global_scopes.find(std::string(plugin_of(key)));
        global != data_.global_scopes.end())
        allow.insert(allow.end(), global->second.begin(), global->second.end());
    return allow;
}

std::vector<std::string> DataPermissionSet::granted_keys() const {
    std::vector<std::string> keys;
    for (const auto& [key, grants] : data_.grants)
        if (!grants.empty()) keys.push_back(key);
    return keys;
}

const PermissionSet& window_permissions() {
    static const DataPermissionSet set = [] {
        auto parsed = parse_permissions(config_data::permissions_json());
        if (!parsed) {
            std::fprintf(stderr, "velmora: the compiled-in permission set is unusable: %s\n",
                         parsed.error().c_str());
            std::abort();
        }
        return DataPermissionSet(std::move(*parsed));
    }();
    return set;
}

const PermissionData& permission_data() {
    return static_cast<const DataPermissionSet&>(window_permissions()).data();
}

}  // namespace velmora::shell
