#include "database/full_text.h"

namespace velmora::database::full_text {

Result<void> merge_all_segments(Connection& conn) {
    TRY(conn.exec_batch("INSERT INTO notes_fts(notes_fts) VALUES ('optimize')"));
    return {};
}

}  // namespace velmora::database::full_text
