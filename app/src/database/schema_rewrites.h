// Content and secret rewrites of the migration steps that need converters
// outside SQL. Each is named after the version its step starts from and runs
// inside that step, on the runner's connection.
// Filled in with the converters they need; on a new database they change nothing.
#pragma once

#include "database/schema.h"

namespace velmora::database::schema {

// Note content from HTML to Markdown.
Result<void> rewrite_v13(Connection& conn);
// Absolute asset URLs in note content to vl-asset:// links.
Result<void> rewrite_v28(Connection& conn);
// Every asset link in note content to a vl-asset:// link relative to the data directory.
Result<void> rewrite_v53(Connection& conn);
// Seals the stored AI model API keys and the speech-recognition key.
Result<void> rewrite_v58(Connection& conn);
// Seals the credentials of WebDAV and S3 sync backends.
Result<void> rewrite_v67(Connection& conn);

}  // namespace velmora::database::schema
