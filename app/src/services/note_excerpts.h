// Short excerpts of notes for showing them as cards: each note's title and
// opening words, or a marker for a note that is gone or encrypted.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "database/mod.h"
#include "error.h"

namespace velmora::services::note_excerpts {

inline constexpr std::size_t kMaxIds = 200;
inline constexpr std::size_t kExcerptChars = 280;

struct NoteExcerpt {
    std::int64_t note_id = 0;
    std::string title;
    std::string excerpt;
    bool missing = false;  // no note row has the id
};

nlohmann::ordered_json to_json(const std::vector<NoteExcerpt>& list);

// One excerpt per id, in the order given (a repeated id repeats its item);
// InvalidInput for more than 200 ids. Trashed notes are excerpted like any
// other; a failed read fails the whole request.
Result<std::vector<NoteExcerpt>> note_excerpts(database::DbHandle& db,
                                               std::span<const std::int64_t> ids);

}  // namespace velmora::services::note_excerpts
