// Indexes beyond the numbered schema steps: each answers a query of the
// program from the index alone where the plain table would have to read the
// notes' rows (their flags sit behind the text). They change no answer, so
// they are created on every open of a file at the current version, with
// IF NOT EXISTS, and leave the schema version alone; a file opened by an
// older program simply carries them along.
#pragma once

#include <string_view>

#include "vl_core/sqlite.h"

namespace velmora::database::schema {

// Never fails: a file that cannot take an index is logged and used without it.
void ensure_query_indexes(vl_core::sql::Connection& conn);

// The side index of the search for Chinese, Japanese and Korean words
// (vl_core::cjk_index): its objects are made where missing, like the query
// indexes, and filled afterwards by the search index task. Never fails: a
// file that cannot take them is logged and searched without them.
void ensure_search_side_index(vl_core::sql::Connection& conn);

// notes_fts with its prefix indexes (database::full_text), rebuilt once
// where the file has it without them and holds few notes; a larger file
// gets them from the search index task after the start. Never fails: a file
// that cannot take them is logged and searched without them, with the same
// answers.
void ensure_full_text_prefixes(vl_core::sql::Connection& conn);

// True for the name of one of these indexes.
bool is_query_index(std::string_view name);

}  // namespace velmora::database::schema
