#include "database/full_text.h"

#include "vl_core/cjk_index.h"

namespace velmora::database::full_text {

Result<void> merge_all_segments(Connection& conn) {
    TRY(conn.exec_batch("INSERT INTO notes_fts(notes_fts) VALUES ('optimize')"));
    return {};
}

Result<void> work_off_side_log(Connection& conn) {
    TRY(vl_core::cjk_index::apply_changes(conn));
    return {};
}

Result<void> merge_side_index(Connection& conn) {
    TRY(vl_core::cjk_index::merge_segments(conn));
    return {};
}

}  // namespace velmora::database::full_text
