#include "services/daily.h"

namespace velmora::services::daily {

vl_core::sql::Result<std::vector<NoteDateRow>> map_note_date_rows(vl_core::sql::Statement& query) {
    std::vector<NoteDateRow> rows;
    while (TRY(query.step())) {
        auto id = TRY(query.get<std::int64_t>(0));
        auto first = TRY(query.get<std::string>(1));
        auto second = TRY(query.get<std::string>(2));
        rows.emplace_back(id, std::move(first), std::move(second));
    }
    return rows;
}

}  // namespace velmora::services::daily
