// One UPDATE of a row built from the fields a caller gave: each assignment
// is a fixed text of ours ("name = ?" or "icon = NULL"), the values are
// bound in order, and the row id is bound last. Nothing of the input ever
// becomes part of the statement text.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vl_core/sqlite.h"

namespace velmora::database {

class ColumnUpdates {
  public:
    using Value = std::variant<std::int64_t, std::string>;

    // An assignment with one "?" and its value.
    void set(std::string_view assignment, Value value) {
        assignments_.emplace_back(assignment);
        values_.push_back(std::move(value));
    }
    // An assignment without a parameter ("icon = NULL").
    void set_fixed(std::string_view assignment) { assignments_.emplace_back(assignment); }

    bool empty() const { return assignments_.empty(); }

    // Runs "UPDATE {table} SET {assignments} WHERE id = ?" and returns the
    // number of rows it changed. `table` is one of our own table names.
    vl_core::sql::Result<std::int64_t> run(vl_core::sql::Connection& conn, std::string_view table,
                                           std::int64_t id) const {
        auto stmt = TRY(conn.prepare(
            fmt::format("UPDATE {} SET {} WHERE id = ?", table, fmt::join(assignments_, ", "))));
        int index = 0;
        for (const Value& value : values_)
            TRY(std::visit([&](const auto& v) { return stmt.bind(++index, v); }, value));
        TRY(stmt.bind(++index, id));
        return stmt.execute();
    }

  private:
    std::vector<std::string> assignments_;
    std::vector<Value> values_;
};

}  // namespace velmora::database
