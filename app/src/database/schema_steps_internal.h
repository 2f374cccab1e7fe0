// Building blocks of the migration steps and the step functions that the step
// table lists. Only the schema runner's own files include this header.
//
// Every step runs inside the runner's savepoint together with its version
// write, so a step never opens a transaction of its own; the column guards
// still matter for files left half-migrated by builds that ran the steps in
// autocommit mode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/schema.h"

namespace velmora::database::schema::detail {

// True when `table` has a column of that exact name (PRAGMA table_info, so
// generated columns are not seen).
Result<bool> has_column(Connection& conn, std::string_view table, std::string_view column);

// Adds the column unless the table already has it. `definition` is the
// column's type and constraints. Returns whether the column was added.
Result<bool> add_column_if_missing(Connection& conn, std::string_view table,
                                   std::string_view column, std::string_view definition);

// Ids of the rows of `table` whose stable_uuid is NULL, read to the end
// before anything is written.
Result<std::vector<std::int64_t>> ids_without_stable_uuid(Connection& conn, std::string_view table);

// Gives each row a fresh random version-4 UUID, one prepared update reused.
Result<void> assign_stable_uuids(Connection& conn, std::string_view table,
                                 const std::vector<std::int64_t>& ids);

// Appends `text` with every blank written as "%20" and every tab as "%09".
void append_with_encoded_blanks(std::string& out, std::string_view text);

// Percent-encodes blanks (%20) and then tabs (%09) inside every vl-asset://
// link of the text: the prefix and the longest run after it of characters
// other than quotes, backtick, ")", "]", "<", ">", CR and LF. Returns the new
// text, or none when no link held a blank or a tab.
std::optional<std::string> encode_blanks_in_asset_links(std::string_view text);

Result<void> step_00(Connection& conn);
Result<void> step_01(Connection& conn);
Result<void> step_02(Connection& conn);
Result<void> step_03(Connection& conn);
Result<void> step_04(Connection& conn);
Result<void> step_05(Connection& conn);
Result<void> step_06(Connection& conn);
Result<void> step_07(Connection& conn);
Result<void> step_08(Connection& conn);
Result<void> step_09(Connection& conn);
Result<void> step_10(Connection& conn);
Result<void> step_11(Connection& conn);
Result<void> step_12(Connection& conn);
Result<void> step_13(Connection& conn);
Result<void> step_14(Connection& conn);
Result<void> step_15(Connection& conn);
Result<void> step_16(Connection& conn);
Result<void> step_17(Connection& conn);
Result<void> step_18(Connection& conn);
Result<void> step_19(Connection& conn);
Result<void> step_20(Connection& conn);
Result<void> step_21(Connection& conn);
Result<void> step_22(Connection& conn);
Result<void> step_23(Connection& conn);
Result<void> step_24(Connection& conn);
Result<void> step_25(Connection& conn);
Result<void> step_26(Connection& conn);
Result<void> step_27(Connection& conn);
Result<void> step_28(Connection& conn);
Result<void> step_29(Connection& conn);
Result<void> step_30(Connection& conn);
Result<void> step_31(Connection& conn);
Result<void> step_32(Connection& conn);
Result<void> step_33(Connection& conn);
Result<void> step_34(Connection& conn);
Result<void> step_35(Connection& conn);
Result<void> step_36(Connection& conn);
Result<void> step_37(Connection& conn);
Result<void> step_38(Connection& conn);
Result<void> step_39(Connection& conn);
Result<void> step_40(Connection& conn);
Result<void> step_41(Connection& conn);
Result<void> step_42(Connection& conn);
Result<void> step_43(Connection& conn);
Result<void> step_44(Connection& conn);
Result<void> step_45(Connection& conn);
Result<void> step_46(Connection& conn);
Result<void> step_47(Connection& conn);
Result<void> step_48(Connection& conn);
Result<void> step_49(Connection& conn);
Result<void> step_50(Connection& conn);
Result<void> step_51(Connection& conn);
Result<void> step_52(Connection& conn);
Result<void> step_53(Connection& conn);
Result<void> step_54(Connection& conn);
Result<void> step_55(Connection& conn);
Result<void> step_56(Connection& conn);
Result<void> step_57(Connection& conn);
Result<void> step_58(Connection& conn);
Result<void> step_59(Connection& conn);
Result<void> step_60(Connection& conn);
Result<void> step_61(Connection& conn);
Result<void> step_62(Connection& conn);
Result<void> step_63(Connection& conn);
Result<void> step_64(Connection& conn);
Result<void> step_65(Connection& conn);
Result<void> step_66(Connection& conn);
Result<void> step_67(Connection& conn);
Result<void> step_68(Connection& conn);
Result<void> step_69(Connection& conn);
Result<void> step_70(Connection& conn);
Result<void> step_71(Connection& conn);
Result<void> step_72(Connection& conn);

}  // namespace velmora::database::schema::detail
