// Rows of prompt_templates: the named instructions writing assistance applies
// to a selection, seven of them built in. The sync identity and the
// tombstone of a deleted row are kept by the table's triggers; these
// functions never touch them, nor is_builtin and builtin_code. Each takes
// the connection lock itself for its one statement.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "database/mod.h"
#include "error.h"

namespace velmora::database::prompts {

struct PromptTemplate {
    std::int64_t id = 0;
    std::string title;
    std::string description;
    std::string prompt;
    std::string output_mode;
    std::optional<std::string> icon;
    bool is_builtin = false;
    std::optional<std::string> builtin_code;
    std::int32_t sort_order = 0;
    bool enabled = true;
    std::string created_at;
    std::string updated_at;
};

// The values a write stores, already checked and trimmed by the caller.
struct PromptWrite {
    std::string title;
    std::string description;
    std::string prompt;
    std::string output_mode;
    std::optional<std::string> icon;
    std::optional<std::int32_t> sort_order;  // create: next position; update: kept
    std::optional<bool> enabled;             // create: true; update: kept
};

// Keys id, title, description, prompt, outputMode, icon, isBuiltin,
// builtinCode, sortOrder, enabled, createdAt, updatedAt.
nlohmann::ordered_json serialize_prompt_template_json(const PromptTemplate& t);

// Ordered by sort_order, then id; only enabled rows when `only_enabled`.
Result<std::vector<PromptTemplate>> list_prompt_templates(DbHandle& db, bool only_enabled);

// No row is the no-rows Database error.
Result<PromptTemplate> get_prompt_template(Connection& conn, std::int64_t id);
Result<PromptTemplate> get_prompt_template(DbHandle& db, std::int64_t id);

// The built-in template with that code; none when it was deleted.
Result<std::optional<PromptTemplate>> find_builtin_template(DbHandle& db, std::string_view code);

// A user template 10 behind the last one unless a position is given; its id.
Result<std::int64_t> insert_prompt_template(DbHandle& db, const PromptWrite& w);

// Rewrites title, description, prompt, mode and icon; position and switch
// only when given. False when no row has the id.
Result<bool> update_prompt_template(DbHandle& db, std::int64_t id, const PromptWrite& w);

// An unknown id is no error.
Result<void> delete_prompt_template(DbHandle& db, std::int64_t id);
Result<void> set_prompt_template_enabled(DbHandle& db, std::int64_t id, bool enabled);

}  // namespace velmora::database::prompts
