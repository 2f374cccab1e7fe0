// The window permission set as data: which window label patterns form each
// group, which groups each shell/plugin command key is granted to (with an
// optional command scope), and the scopes. Read from the compiled-in
// permissions.json; the checker behind window_permissions() works on it.
#pragma once

#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/context.h"

namespace velmora::shell {

struct PermissionGrant {
    int group;                 // key of PermissionData::groups
    std::optional<int> scope;  // key of PermissionData::command_scopes
};

struct PermissionData {
    std::map<int, std::vector<std::string>> groups;  // window label patterns ("*": any run)
    std::map<std::string, std::vector<PermissionGrant>> grants;  // "plugin:store|set" -> grants
    std::map<int, std::vector<nlohmann::json>> command_scopes;   // allowed values
    std::map<std::string, std::vector<nlohmann::json>> global_scopes;  // plugin -> allowed values
};

// Parses a permission file; the first problem found as text.
std::expected<PermissionData, std::string> parse_permissions(std::string_view json_text);

// The compiled-in permission set; a file that does not parse ends the program.
const PermissionData& permission_data();

// True when the label matches the pattern ("*" stands for any run of characters).
bool label_pattern_matches(std::string_view pattern, std::string_view label);

class DataPermissionSet final : public PermissionSet {
  public:
    explicit DataPermissionSet(PermissionData data) : data_(std::move(data)) {}
    std::expected<std::vector<nlohmann::json>, std::string> check(
        std::string_view key, std::string_view label) const override;
    std::vector<std::string> granted_keys() const override;
    const PermissionData& data() const { return data_; }

  private:
    PermissionData data_;
};

}  // namespace velmora::shell
