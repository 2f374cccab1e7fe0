/*
 * Reaches into a connection's FTS5 for its unicode61 tokenizer and runs texts through it. Opening
 * fetches the FTS5 API, finds the tokenizer and creates one instance, which the object owns until
 * destruction. Each text then goes through that instance, and a C callback hands every token to
 * the caller's function.
 */
#include "vl_core/fts_tokens.h"

#include <utility>

namespace vl_core::fts_tokens {

namespace {

// FTS5 writes its API pointer into `api` through the bound pointer while the statement steps.
// Without FTS5 the prepare fails and null comes back; finalizing a null statement does nothing.
fts5_api* fts5_of(sqlite3* db) {
    fts5_api* api = nullptr;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) == SQLITE_OK) {
        sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
        sqlite3_step(stmt);
    }
    sqlite3_finalize(stmt);
    return api;
}

int visit_token(void* ctx, int /*flags*/, const char* token, int size, int begin, int end) {
    const auto& visit = *static_cast<const Unicode61::Visit*>(ctx);
    visit(std::string_view(token, static_cast<std::size_t>(size)), static_cast<std::size_t>(begin),
          static_cast<std::size_t>(end));
    // Any other code would stop the tokenizer before the end of the text.
    return SQLITE_OK;
}

}  // namespace

sql::Result<Unicode61> Unicode61::open(sql::Connection& conn) {
    fts5_api* api = fts5_of(conn.raw());
    if (api == nullptr) return std::unexpected(sql::Error::from_code(SQLITE_ERROR));
    void* user_data = nullptr;
    fts5_tokenizer tokenizer{};
    int rc = api->xFindTokenizer(api, "unicode61", &user_data, &tokenizer);
    if (rc != SQLITE_OK) return std::unexpected(sql::Error::from_code(rc));
    Fts5Tokenizer* instance = nullptr;
    rc = tokenizer.xCreate(user_data, nullptr, 0, &instance);
    if (rc != SQLITE_OK) return std::unexpected(sql::Error::from_code(rc));
    return Unicode61(tokenizer, instance);
}

// The source is left with null, so only one destructor deletes the instance.
Unicode61::Unicode61(Unicode61&& o) noexcept
    : api_(o.api_), tokenizer_(std::exchange(o.tokenizer_, nullptr)) {}

Unicode61::~Unicode61() {
    if (tokenizer_ != nullptr) api_.xDelete(tokenizer_);
}

void Unicode61::words(std::string_view text, const Visit& visit) const {
    api_.xTokenize(tokenizer_, const_cast<Visit*>(&visit), FTS5_TOKENIZE_DOCUMENT, text.data(),
                   static_cast<int>(text.size()), &visit_token);
}

}  // namespace vl_core::fts_tokens
