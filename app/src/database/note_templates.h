// Rows of note_templates: the named texts new notes start from. The stable
// id and the update time on insert, and the sync tombstone on delete, are
// kept by the table's triggers; these functions write only the user-visible
// columns. Each takes the connection lock itself for its one statement.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "database/mod.h"
#include "error.h"

namespace velmora::database::note_templates {

// A template as the UI sees it; fields in the order of the UI's record.
struct NoteTemplate {
    std::int64_t id = 0;
    std::string name;
    std::string description;
    std::string content;
    std::string created_at;  // local time "YYYY-MM-DD HH:MM:SS"
};

// What the UI sends to create or change a template; all three required.
struct NoteTemplateInput {
    std::string name;
    std::string description;
    std::string content;
};

// Keys id, name, description, content, created_at.
nlohmann::ordered_json to_json(const NoteTemplate& t);

// Every template, ascending id.
Result<std::vector<NoteTemplate>> list_templates(DbHandle& db);

// The template with `id`; an id with no row is the Database error
// "Query returned no rows".
Result<NoteTemplate> get_template(DbHandle& db, std::int64_t id);

// Inserts the input exactly as given; the new row's id.
Result<std::int64_t> insert_template(DbHandle& db, const NoteTemplateInput& input);

// Rewrites all three fields and stamps updated_at; false when no row has the id.
Result<bool> update_template(DbHandle& db, std::int64_t id, const NoteTemplateInput& input);

// Deletes the row when there is one; an unknown id is no error.
Result<void> delete_template(DbHandle& db, std::int64_t id);

}  // namespace velmora::database::note_templates
