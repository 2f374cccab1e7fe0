// The dataset query engine over real dataset rows: the statement it writes,
// its results, suggestions, the checks of a plan and hostile plans.
#include "database/dataset_query.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db_fixture.h"
#include "tools_fixture.h"

namespace {

namespace dq = velmora::database::dataset_query;
using nlohmann::json;
using test_support::add_dataset;
using test_support::FieldSpec;

// Runs JSON plans through the query engine against rows stored in the test database and compares
// what comes back. A test stores a dataset first, because a plan names it by id, and then hands
// the plan to one of three helpers. They share one entry point and differ in what they demand: run
// and text expect a result, fail expects an error. The statement test also calls the parse and
// build steps on their own to see the SQL before anything runs.
class DatasetQueryTest : public test_support::DbTest {
  protected:
    // 区域 × 状态 × 金额: six rows, amounts 10..60.
    std::int64_t sales() {
        // Several tests count on these cells: four rows are 已完成, "n/a" is a cell of a number
        // column that cannot be summed, and 备注 has three empty cells plus one with % and one with
        // _. Changing a cell shifts the expected counts elsewhere.
        return add_dataset(*db_, "a/sales.xlsx", {{"区域"}, {"状态"}, {"金额", "number"}, {"备注"}},
                           {{"华东", "已完成", "10", ""},
                            {"华东", "进行中", "20", "x"},
                            {"华北", "已完成", "30", ""},
                            {"华北", "已完成", "40", "50%"},
                            {"华南", "取消", "50", "a_b"},
                            {"华南", "已完成", "n/a", ""}});
    }
    json run(const std::string& args) {
        auto out = dq::run_dataset_query(*db_, args);
        // A failed query is recorded without ending the test, and the null JSON returned below
        // lets the caller go on. The error is read only when the expectation fails, since the
        // streamed message is not evaluated otherwise.
        EXPECT_TRUE(out.has_value()) << args << ": " << out.error().display();
        return out ? json::parse(*out) : json();
    }
    // The result as written, keys in their order.
    std::string text(const std::string& args) {
        // Kept as a string because json sorts its keys when parsing, which would hide a change in
        // the written order.
        auto out = dq::run_dataset_query(*db_, args);
        EXPECT_TRUE(out.has_value()) << args << ": " << out.error().display();
        return out ? *out : "";
    }
    std::string fail(const std::string& args) {
        auto out = dq::run_dataset_query(*db_, args);
        EXPECT_FALSE(out.has_value()) << args << ": " << (out ? *out : "");
        // The marker matches none of the expected messages, so an accepted plan fails the caller's
        // comparison as well.
        return out ? "<ok>" : out.error().display();
    }
};

TEST_F(DatasetQueryTest, WritesTheGroupedSumStatementWithEveryValueBound) {
    auto id = sales();
    auto schema = velmora::database::datasets::load_dataset_with_fields(*db_, id);
    ASSERT_TRUE(schema.has_value());
    const std::string args =
        json{{"dataset_id", id},
             {"metric", "sum"},
             {"metric_column", "金额"},
             {"group_by", "区域"},
             {"filters", {{{"column", "状态"}, {"op", "eq"}, {"value", "已完成"}}}}}
            .dump();
    auto plan = dq::parse_plan(args);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    auto q = dq::build_query(*schema, *plan);
    ASSERT_TRUE(q.has_value()) << q.error().display();
    // The placeholders are numbered, so ?1, the path of 金额, is bound once and read twice. A cell
    // without a digit yields NULL and adds nothing to the sum, where a bare cast would make it 0.
    // LIMIT 51 is one more than the 50 groups returned by default; the extra one shows that the
    // result was cut.
    EXPECT_EQ(q->sql,
              "SELECT COALESCE(json_extract(data_json, ?2), '') AS g, SUM(CASE WHEN "
              "json_extract(data_json, ?1) GLOB '*[0-9]*' THEN CAST(json_extract(data_json, ?1) AS "
              "REAL) END) AS v, COUNT(*) AS n FROM dataset_rows WHERE dataset_id = ?5 AND "
              "json_extract(data_json, ?3) = ?4 GROUP BY g ORDER BY v DESC LIMIT 51");
    // The slots run metric path, group path, filter path, filter value, dataset id. Even column
    // names are bound, as quoted JSON paths, so no text from the plan becomes part of the SQL.
    std::vector<dq::Param> want = {std::string("$.\"金额\""), std::string("$.\"区域\""),
                                   std::string("$.\"状态\""), std::string("已完成"), id};
    EXPECT_EQ(q->params, want);

    // 华北 30+40, 华东 10, 华南 only "n/a" (no digit: null sum).
    EXPECT_EQ(text(args), R"({"rows":[{"group":"华北","value":70.0},{"group":"华东","value":10.0},)"
                          R"({"group":"华南","value":null}],"matchedRows":4,"truncated":false})");
}

// Without group_by all rows fall into one group named by the empty string. When nothing matches,
// rows is empty instead of holding a zero, and an eq filter adds values that do occur in its
// column.
TEST_F(DatasetQueryTest, CountsRowsAndSuggestsValuesWhenAnEqualityMatchesNothing) {
    std::vector<std::vector<std::string>> rows;
    // Even i give 乙 and odd i give 甲, 60 rows each, while n takes 120 different values: few enough
    // to suggest in full in one column, too many in the other.
    for (int i = 0; i < 120; ++i) rows.push_back({i % 2 ? "甲" : "乙", std::to_string(i)});
    auto id = add_dataset(*db_, "t.csv", {{"类"}, {"n", "number"}}, rows);
    EXPECT_EQ(text(json{{"dataset_id", id}, {"metric", "rows"}}.dump()),
              R"({"rows":[{"group":"","value":120}],"matchedRows":120,"truncated":false})");

    auto none = text(json{{"dataset_id", id},
                          {"metric", "rows"},
                          {"filters", {{{"column", "类"}, {"op", "eq"}, {"value", "丙"}}}}}
                         .dump());
    EXPECT_EQ(none, R"({"rows":[],"matchedRows":0,"truncated":false,)"
                    R"("suggestedValues":{"column":"类","values":["乙","甲"]}})");
    // A number never equals a stored text; the string does.
    auto number = run(json{{"dataset_id", id},
                           {"metric", "rows"},
                           {"filters", {{{"column", "n"}, {"op", "eq"}, {"value", 5}}}}}
                          .dump());
    EXPECT_EQ(number["matchedRows"], 0);
    // Only eight of the 120 values of n are suggested, so the list is capped. A filter that misses
    // because of its type still counts as an equality that found nothing.
    EXPECT_EQ(number["suggestedValues"]["values"].size(), 8u);
    auto quoted = run(json{{"dataset_id", id},
                           {"metric", "rows"},
                           {"filters", {{{"column", "n"}, {"op", "eq"}, {"value", "5"}}}}}
                          .dump());
    EXPECT_EQ(quoted["matchedRows"], 1);
    // A comparison filter that matches nothing suggests nothing.
    auto gt = run(json{{"dataset_id", id},
                       {"metric", "rows"},
                       {"filters", {{{"column", "n"}, {"op", "gt"}, {"value", 1000}}}}}
                      .dump());
    // n ends at 119, so no row passes gt 1000; the key must be absent, not present and empty.
    EXPECT_FALSE(gt.contains("suggestedValues"));
    EXPECT_TRUE(gt["rows"].empty());
}

TEST_F(DatasetQueryTest, GroupsAreCutAtTheLimitAndSorted) {
    std::vector<std::vector<std::string>> rows;
    // Group g gets g % 3 + 1 rows: g00 one, g01 two, g02 three, and 20 groups of each size. The
    // two-digit padding makes text order agree with number order, which the sort by group below
    // needs.
    for (int g = 0; g < 60; ++g)
        for (int k = 0; k <= g % 3; ++k) rows.push_back({fmt::format("g{:02}", g)});
    auto id = add_dataset(*db_, "g.csv", {{"组"}}, rows);
    auto all = run(json{{"dataset_id", id}, {"metric", "rows"}, {"group_by", "组"}}.dump());
    EXPECT_EQ(all["rows"].size(), 50u);
    EXPECT_TRUE(all["truncated"]);
    EXPECT_EQ(all["rows"][0]["value"], 3);
    // The 51 fetched groups: 20 of 3 rows, 20 of 2, 11 of 1.
    EXPECT_EQ(all["matchedRows"], 20 * 3 + 20 * 2 + 11);

    auto one =
        run(json{{"dataset_id", id}, {"metric", "rows"}, {"group_by", "组"}, {"limit", 0}}.dump());
    // A limit of 0 is raised to 1, and one group more is fetched to notice the cut.
    EXPECT_EQ(one["rows"].size(), 1u);
    EXPECT_TRUE(one["truncated"]);
    EXPECT_EQ(one["matchedRows"], 6);  // two groups of 3 fetched

    auto asc = run(json{
        {"dataset_id", id},
        {"metric", "rows"},
        {"group_by", "组"},
        {"sort_by", "group"},
        {"sort_order", "asc"},
        {"limit", 3}}.dump());
    // g00 comes first although it has the fewest rows, so the order follows the name and not the
    // count.
    EXPECT_EQ(asc["rows"][0]["group"], "g00");
    EXPECT_EQ(asc["rows"][2]["group"], "g02");
}

TEST_F(DatasetQueryTest, ColumnsWithQuotesOrBackslashesAreReadByKey) {
    // A path that put a"b between plain quotes would end at the inner quote, so the key has to be
    // escaped before it is bound.
    auto id = add_dataset(*db_, "q.csv", {{"a\"b"}, {"c\\d", "number"}},
                          {{"x", "1"}, {"", "2"}, {"x", "4"}});
    auto count =
        run(json{{"dataset_id", id}, {"metric", "count"}, {"metric_column", "a\"b"}}.dump());
    // count passes over the row whose cell is empty, so three rows give 2.
    EXPECT_EQ(count["rows"][0]["value"], 2);
    auto empty = run(json{{"dataset_id", id},
                          {"metric", "sum"},
                          {"metric_column", "c\\d"},
                          {"filters", {{{"column", "a\"b"}, {"op", "is_empty"}}}}}
                         .dump());
    EXPECT_EQ(empty["rows"][0]["value"], 2.0);
    auto grouped = run(json{{"dataset_id", id},
                            {"metric", "sum"},
                            {"metric_column", "c\\d"},
                            {"group_by", "a\"b"},
                            {"filters", {{{"column", "a\"b"}, {"op", "eq"}, {"value", "y"}}}}}
                           .dump());
    // No cell equals y. The suggestions leave out the empty cell and list x once, though two rows
    // hold it.
    EXPECT_EQ(grouped["suggestedValues"]["values"], json::array({"x"}));
}

TEST_F(DatasetQueryTest, LikeValuesMatchLiterallyAndHostileTextStaysAValue) {
    auto id = sales();
    auto with = [&](const std::string& op, const json& value) {
        return run(json{{"dataset_id", id},
                        {"metric", "rows"},
                        {"filters", {{{"column", "备注"}, {"op", op}, {"value", value}}}}}
                       .dump())["matchedRows"];
    };
    // Taken as wildcards, % would match all six cells and _ the three that are not empty.
    EXPECT_EQ(with("contains", "%"), 1);  // only "50%"
    EXPECT_EQ(with("contains", "_"), 1);  // only "a_b"
    EXPECT_EQ(with("starts_with", "a"), 1);
    EXPECT_EQ(with("ends_with", "%"), 1);
    EXPECT_EQ(with("in", json::array({"x", "a_b"})), 2);
    // Empty cells differ from x too: three of them, 50% and a_b make 5.
    EXPECT_EQ(with("ne", "x"), 5);
    EXPECT_EQ(with("eq", "x' OR '1'='1"), 0);
    EXPECT_EQ(with("contains", "'); DROP TABLE dataset_rows; --"), 0);
    // Counts the stored rows directly, since a matchedRows of 0 would not show that the table was
    // left intact.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM dataset_rows"), 6);
    // A column name is looked up, never written into the statement.
    EXPECT_EQ(
        fail(json{{"dataset_id", id}, {"metric", "count"}, {"metric_column", "x') FROM notes; --"}}
                 .dump()),
        fmt::format("参数无效: 数据集 {} 没有列「x') FROM notes; --」。可用列：区域 / 状态 / "
                    "金额 / 备注",
                    id));
}

TEST_F(DatasetQueryTest, RefusesBadPlansBeforeRunningAnything) {
    auto id = sales();
    // The id as text, for plans written by hand: a json object cannot hold one key twice, so the
    // duplicate metric case must be raw text.
    const std::string ds = std::to_string(id);
    // A discarded value leaves the key out altogether, while nullptr writes a null; both are
    // refused where an operator needs a value.
    auto filter = [](const std::string& op, const json& value) {
        json f = {{"column", "状态"}, {"op", op}};
        if (!value.is_discarded()) f["value"] = value;
        return f;
    };
    // These filters break two rules, too many and an unknown column. The expected message names
    // the number, so that check has to come before the column lookup.
    json nine = json::array();
    for (int i = 0; i < 9; ++i) nine.push_back({{"column", "无此列"}, {"op", "is_empty"}});
    const json none = json(json::value_t::discarded);
    struct Case {
        json plan;
        std::string error;
    };
    // These plans parse but break a later rule, and the prefix tells which kind: 参数无效 for a plan
    // that does not fit, 未找到 for a dataset that does not exist.
    const std::vector<Case> cases = {
        {{{"dataset_id", id}, {"metric", "rows"}, {"filters", nine}},
         "参数无效: 过滤条件最多 8 个，收到 9 个；请把问题拆成几次查询"},
        {{{"dataset_id", id}, {"metric", "sum"}},
         "参数无效: 该聚合口径需要 metric_column（只有 metric=rows 可以不给）"},
        {{{"dataset_id", id}, {"metric", "avg"}, {"metric_column", "区域"}},
         "参数无效: 列「区域」推断类型是 text，不适合 sum/avg。若只是想数条目请用 count 或 rows"},
        {{{"dataset_id", id}, {"metric", "rows"}, {"filters", {filter("in", json::array())}}},
         "参数无效: 算子 in 的数组不能为空"},
        {{{"dataset_id", id}, {"metric", "rows"}, {"filters", {filter("in", "已完成")}}},
         "参数无效: 算子 in 的 value 必须是数组"},
        {{{"dataset_id", id}, {"metric", "rows"}, {"filters", {filter("eq", nullptr)}}},
         "参数无效: 算子 Eq 需要 value"},
        {{{"dataset_id", id}, {"metric", "rows"}, {"filters", {filter("starts_with", none)}}},
         "参数无效: 算子 StartsWith 需要 value"},
        {{{"dataset_id", id}, {"metric", "rows"}, {"filters", {filter("gte", "abc")}}},
         "参数无效: 算子 Gte 需要数值 value，收到「abc」"},
        {{{"dataset_id", 999}, {"metric", "rows"}}, "未找到: 数据集 999 不存在"},
    };
    for (const auto& c : cases) EXPECT_EQ(fail(c.plan.dump()), c.error) << c.plan.dump();

    // An is_empty filter ignores its value.
    EXPECT_EQ(run(json{{"dataset_id", id},
                       {"metric", "rows"},
                       {"filters", {{{"column", "备注"}, {"op", "is_empty"}, {"value", 1}}}}}
                      .dump())["matchedRows"],
              3);

    // Parse failures carry the long Custom message with the reader's reason.
    const std::vector<std::pair<std::string, std::string>> parse_cases = {
        {R"({"dataset_id":)" + ds + R"(,"metric":"rows","order":"asc"})", "unknown field `order`"},
        {R"({"dataset_id":)" + ds +
             R"(,"metric":"rows","filters":[{"column":"状态","op":"eq","value":"x","v":1}]})",
         "unknown field `v`"},
        {R"({"dataset_id":)" + ds + R"(,"metric":"rows","filters":null})", "expected a sequence"},
        {R"({"dataset_id":)" + ds + R"(})", "missing field `metric`"},
        {R"({"dataset_id":")" + ds + R"(","metric":"rows"})", "expected i64"},
        {R"({"dataset_id":)" + ds + R"(,"metric":"median"})", "unknown variant `median`"},
        {R"({"dataset_id":)" + ds + R"(,"metric":"rows","metric":"sum"})",
         "duplicate field `metric`"},
        {R"({"dataset_id":)" + ds + R"(,"metric":"rows","limit":-1})", "expected u64"},
    };
    // The reason stands between a fixed opening and a fixed ending, so it is searched for within
    // the message instead of compared whole.
    for (const auto& [args, reason] : parse_cases) {
        auto text = fail(args);
        EXPECT_TRUE(text.starts_with("query_dataset 参数非法: ")) << text;
        EXPECT_NE(text.find(reason), std::string::npos) << args << " -> " << text;
        EXPECT_TRUE(text.ends_with("is_empty/is_not_empty")) << text;
    }
    // The array form of a plan reads the eight fields in order.
    EXPECT_EQ(run(json::array({id, json::array(), nullptr, "rows"}).dump())["matchedRows"], 6);
}

}  // namespace
