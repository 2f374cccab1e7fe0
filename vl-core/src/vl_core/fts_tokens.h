// The words of a text as notes_fts sees them: FTS5's unicode61 tokenizer,
// taken from the connection's own FTS5, so that a word found here is one the
// index holds (folded to lower case without diacritics, as the index keeps
// it) and a search of the index for it finds the notes that hold it.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <string_view>

#include "vl_core/sqlite.h"

namespace vl_core::fts_tokens {

class Unicode61 {
  public:
    // Fails where the connection's SQLite has no FTS5.
    static sql::Result<Unicode61> open(sql::Connection& conn);

    Unicode61(Unicode61&& o) noexcept;
    Unicode61& operator=(Unicode61&&) = delete;
    Unicode61(const Unicode61&) = delete;
    Unicode61& operator=(const Unicode61&) = delete;
    ~Unicode61();

    // Each word of `text` in order: its folded form and where it stands in
    // `text` (a byte range).
    using Visit = std::function<void(std::string_view word, std::size_t begin, std::size_t end)>;
    void words(std::string_view text, const Visit& visit) const;

  private:
    Unicode61(fts5_tokenizer api, Fts5Tokenizer* tokenizer) : api_(api), tokenizer_(tokenizer) {}
    fts5_tokenizer api_{};
    Fts5Tokenizer* tokenizer_ = nullptr;
};

}  // namespace vl_core::fts_tokens
