/*
 * Creates the indexes that sit outside the numbered steps and tells their names apart from others.
 * The three ensure functions share one pattern: try, and on an error log a warning and return
 * normally, so the caller gets no failure to handle. They don't depend on each other's results.
 */
#include "database/schema_indexes.h"

#include "database/folder_queries.h"
#include "database/full_text.h"
#include "database/note_lists.h"
#include "database/schema.h"
#include "database/tags.h"
#include "database/task_queries.h"
#include "database/task_reminders.h"
#include "vl_core/cjk_index.h"
#include "vl_core/log.h"
#include "vl_core/search_cover.h"

namespace velmora::database::schema {

void ensure_query_indexes(vl_core::sql::Connection& conn) {
    // Each statement is its own batch: one that fails is logged and the loop goes on to the rest.
    for (const char* sql :
         {folders::kVisibleNotesByFolderIndexSql, tags::kNoteTagsByTagIndexSql,
          tags::kNoteVisibilityIndexSql, notes::kListFlagsIndexSql,
          vl_core::search_cover::kCreateSql, tasks::kLiveTaskListIndexSql,
          task_reminders::kPendingReminderIndexSql, task_reminders::kRecurringReminderIndexSql}) {
        // Without the index every answer stays the same, only slower, so a
        // file that cannot take it (full disk, read-only) still opens.
        if (auto done = conn.exec_batch(sql); !done) {
            vl_core::log::warn(kLogTarget, "[db] 创建查询索引失败，继续使用原有索引: {}",
                               done.error().message);
        }
    }
}

void ensure_search_side_index(vl_core::sql::Connection& conn) {
    if (auto made = vl_core::cjk_index::ensure_objects(conn); !made) {
        vl_core::log::warn(kLogTarget, "[db] 创建中文搜索索引失败，中文搜索改为逐篇查找: {}",
                           made.error().message);
    }
}

void ensure_full_text_prefixes(vl_core::sql::Connection& conn) {
    if (auto made = full_text::ensure_prefix_indexes(conn); !made) {
        vl_core::log::warn(kLogTarget, "[db] 全文索引加入前缀索引失败，继续使用原有索引: {}",
                           made.error().display());
    }
}

bool is_query_index(std::string_view name) {
    // The comparison is exact, case included. The names here and the statements run by
    // ensure_query_indexes are separate lists, so an index added there is reported as false until
    // its name is added here too.
    return name == "idx_notes_folder_visible" || name == "idx_note_tags_tag_note" ||
           name == "idx_notes_visible_flags" || name == "idx_notes_list_flags" ||
           name == vl_core::search_cover::kIndexName || name == tasks::kLiveTaskListIndexName ||
           name == task_reminders::kPendingReminderIndexName ||
           name == task_reminders::kRecurringReminderIndexName;
}

}  // namespace velmora::database::schema
