// The dataset commands through the dispatcher: attachments written into a
// temporary data folder, imported, reused, replaced, described and paged,
// and the stored rows read with json_extract the way the query engine does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "state_fixture.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The path label of a column as the query engine writes it.
std::string column_path(const std::string& name) {
    // Quoting the key lets names with dots, spaces or brackets work as one step of the path: 金额
    // gives $.\"金额\", and a quote inside a name gets a backslash before it.
    std::string out = "$.\"";
    for (char c : name) {
        if (c == '"') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// Files are written under the data directory, commands are sent through the dispatcher, and the
// tables are read with plain SQL. Tests therefore see both what a command answers and what it
// stored.
class DatasetCommandsTest : public test_support::StateCommandTest {
  protected:
    // The root against which the commands resolve every `rel`.
    fs::path data_dir() const { return dir_.path(); }

    void write(const std::string& rel, const std::string& bytes) {
        test_support::write_file(data_dir() / rel, bytes);
    }

    // Goes through ok, so it is for imports that must succeed; refusals are tested with error
    // instead. Without `force`, an unchanged file is answered from the stored datasets.
    Json import(const std::string& rel, bool force = false) {
        return ok("import_attachment_datasets", {{"rel", rel}, {"force", force}});
    }

    Json schema(std::int64_t id) { return ok("get_dataset_schema", {{"datasetId", id}}); }

    // name -> field of a schema answer
    std::map<std::string, Json> fields_by_name(std::int64_t id) {
        std::map<std::string, Json> out;
        // The answer is kept in a variable because the loop refers into it; looping over a member
        // of the temporary would leave that reference dangling.
        const Json answer = schema(id);
        // Keying by name loses the column order, so tests that care about order walk the `fields`
        // array themselves.
        for (const auto& f : answer["fields"]) out[f["name"].get<std::string>()] = f;
        return out;
    }

    std::int64_t count(const std::string& table) {
        // The name is joined into the SQL because a table cannot be a bound parameter; callers
        // pass fixed names.
        return value<std::int64_t>("SELECT COUNT(*) FROM " + table);
    }
};

// Shared by two tests that depend on its exact values: two regions, one negative amount, one row
// still in progress, two empty notes, and a quoted note with a comma that must not split the cell.
const std::string kSales =
    "区域,金额,日期,状态,备注\n"
    "华东,100,2024-01-05,已完成,\n"
    "华北,250.5,2024-01-06,已完成,加急\n"
    "华东,50,2024-02-01,进行中,\n"
    "华东,-20,2024-02-03,已完成,\"含,逗号\"\n";

TEST_F(DatasetCommandsTest, ImportsACsvAsOneDatasetWithFieldsAndStringRows) {
    write("vl_assets/attachments/7/sales.csv", kSales);
    Json answer = import("vl_assets/attachments/7/sales.csv");
    EXPECT_TRUE(answer["imported"].get<bool>());
    ASSERT_EQ(answer["datasets"].size(), 1u);
    const Json& d = answer["datasets"][0];
    const auto id = d["id"].get<std::int64_t>();
    EXPECT_EQ(d["sourcePath"], "vl_assets/attachments/7/sales.csv");
    // A CSV has no sheets, so the file name without its extension stands in.
    EXPECT_EQ(d["sheetName"], "sales");
    EXPECT_EQ(d["regionIndex"], 0);
    // Counted from 0, so this is the first line of the file; the row count below leaves it out.
    EXPECT_EQ(d["headerRow"], 0);
    EXPECT_EQ(d["rowCount"], 4);
    EXPECT_EQ(d["colCount"], 5);
    EXPECT_FALSE(d["createdAt"].get<std::string>().empty());

    Json s = schema(id);
    EXPECT_EQ(s["id"], id);
    EXPECT_EQ(s["sheetName"], "sales");
    std::vector<std::string> names;
    for (const auto& f : s["fields"]) names.push_back(f["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"区域", "金额", "日期", "状态", "备注"}));
    auto f = fields_by_name(id);
    EXPECT_EQ(f["区域"]["colIndex"], 0);
    EXPECT_EQ(f["区域"]["inferredType"], "text");
    EXPECT_EQ(f["区域"]["distinctCount"], 2);
    // Two values over four rows repeat enough to group by, which makes the column a category.
    EXPECT_EQ(f["区域"]["semanticRole"], "category");
    EXPECT_EQ(f["金额"]["inferredType"], "number");
    EXPECT_EQ(f["金额"]["semanticRole"], "measure");
    EXPECT_EQ(f["日期"]["inferredType"], "date");
    EXPECT_EQ(f["日期"]["semanticRole"], "time");
    EXPECT_DOUBLE_EQ(f["金额"]["completeness"].get<double>(), 1.0);
    // Two of the four notes are filled, so 2 / 4 = 0.5.
    EXPECT_DOUBLE_EQ(f["备注"]["completeness"].get<double>(), 0.5);
    // The empty cell is not counted as a value; with it there would be three.
    EXPECT_EQ(f["备注"]["distinctCount"], 2);
    // A text column whose filled cells all differ gets no role.
    EXPECT_TRUE(f["备注"]["semanticRole"].is_null());

    // Every column of every row is present and a JSON string, empty cells too.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM dataset_rows WHERE dataset_id = ?1", id),
              4);
    // json_each gives one row for each key, so 4 rows of 5 columns make 20 only if no empty cell
    // was dropped and no number was stored as a JSON number.
    EXPECT_EQ(
        value<std::int64_t>("SELECT COUNT(*) FROM dataset_rows, json_each(dataset_rows.data_json) "
                            "WHERE dataset_id = ?1 AND json_each.type = 'text'",
                            id),
        20);
    // Compares the raw text, which also fixes the key order to the column order and keeps 100 as
    // written.
    EXPECT_EQ(value<std::string>(
                  "SELECT data_json FROM dataset_rows WHERE dataset_id = ?1 AND row_index = 0", id),
              R"({"区域":"华东","金额":"100","日期":"2024-01-05","状态":"已完成","备注":""})");
}

TEST_F(DatasetCommandsTest, AHeaderWithoutRowsIsAnEmptyDataset) {
    std::string long_name;
    for (int i = 0; i < 300; ++i) long_name += "长";
    // The blanks before the long name must go before it is cut; otherwise they would use up three
    // of its 128 characters.
    write("head.csv", "数量,   " + long_name + "\n");
    Json d = import("head.csv")["datasets"][0];
    EXPECT_EQ(d["rowCount"], 0);
    EXPECT_EQ(d["colCount"], 2);
    auto f = fields_by_name(d["id"]);
    // With no rows there is nothing to divide by, and the answer is 0 rather than NaN or null.
    EXPECT_DOUBLE_EQ(f["数量"]["completeness"].get<double>(), 0.0);
    EXPECT_EQ(f["数量"]["inferredType"], "text");
    // Long names keep their first 128 characters.
    EXPECT_TRUE(f.contains(long_name.substr(0, 128 * 3)));
}

TEST_F(DatasetCommandsTest, TheQueryEnginesAggregateRunsOverTheStoredRows) {
    write("a/sales.csv", kSales);
    const auto id = import("a/sales.csv")["datasets"][0]["id"].get<std::int64_t>();
    // The grouped sum with one equality filter, parameters bound as the
    // engine binds them.
    auto guard = velmora::database::lock_conn(*state_->db);
    // The guard stays held to the end of the test, so the import is finished first and only direct
    // queries follow.
    ASSERT_TRUE(guard.has_value());
    // Cells are stored as text, so the sum casts them. The GLOB lets through only cells with a
    // digit; the others become NULL, which SUM skips, where a bare cast would count them as 0.
    // COALESCE puts rows lacking the grouping key under the empty text.
    auto stmt = (*guard)->prepare(
        "SELECT COALESCE(json_extract(data_json, ?2), '') AS g, SUM(CASE WHEN "
        "json_extract(data_json, ?1) GLOB '*[0-9]*' THEN CAST(json_extract(data_json, ?1) AS "
        "REAL) END) AS v, COUNT(*) AS n FROM dataset_rows WHERE dataset_id = ?5 AND "
        "json_extract(data_json, ?3) = ?4 GROUP BY g ORDER BY v DESC LIMIT 51");
    ASSERT_TRUE(stmt.has_value()) << stmt.error().message;
    // Values go by parameter number, not by where they stand in the SQL: ?1 is the amount, ?2 the
    // region, ?3 and ?4 the filter, ?5 the dataset.
    ASSERT_TRUE(stmt->bind_all(column_path("金额"), column_path("区域"), column_path("状态"),
                               std::string("已完成"), id));
    std::vector<std::tuple<std::string, double, std::int64_t>> rows;
    // A failed step ends the loop just as the last row does; the comparison below then shows the
    // rows that are absent.
    while (stmt->step().value_or(false)) {
        rows.emplace_back(*stmt->get<std::string>(0), *stmt->get<double>(1),
                          *stmt->get<std::int64_t>(2));
    }
    // The filter drops the row in progress with its 50, so 华东 sums 100 and -20 to 80 over two
    // rows, and 华北 comes first with 250.5.
    EXPECT_EQ(rows, (std::vector<std::tuple<std::string, double, std::int64_t>>{
                        {"华北", 250.5, 1}, {"华东", 80.0, 2}}));
    // Distinct non-empty values, as the engine suggests them.
    auto values = (*guard)->query_rows<std::string>(
        "SELECT DISTINCT json_extract(data_json, ?2) AS v FROM dataset_rows WHERE dataset_id = ?1 "
        "AND v IS NOT NULL AND v <> '' ORDER BY v LIMIT ?3",
        id, column_path("备注"), 8);
    ASSERT_TRUE(values.has_value());
    // The two empty notes are stored as empty text, not NULL, so it is the second condition that
    // leaves them out.
    ASSERT_EQ(values->size(), 2u);
    // SQLite compares text by its UTF-8 bytes by default: 加 (E5 8A A0) sorts before 含 (E5 90 AB).
    EXPECT_EQ(std::get<0>((*values)[0]), "加急");
}

TEST_F(DatasetCommandsTest, SameFileIsReusedForceAndChangesImportAgain) {
    write("att/t.csv", "名称,数量\n甲,1\n乙,2\n");
    Json first = import("att/t.csv");
    ASSERT_TRUE(first["imported"].get<bool>());
    const auto first_id = first["datasets"][0]["id"].get<std::int64_t>();

    // The same bytes, named another way: answered from what is stored.
    Json again = import("/att/./t.csv");
    EXPECT_FALSE(again["imported"].get<bool>());
    // Whole records are compared, ids and creation times included, so a silent second import would
    // be noticed.
    EXPECT_EQ(again["datasets"], first["datasets"]);

    Json forced = import("att/t.csv", true);
    EXPECT_TRUE(forced["imported"].get<bool>());
    const auto forced_id = forced["datasets"][0]["id"].get<std::int64_t>();
    // A forced import builds new datasets even for the same bytes, so an id kept from before stops
    // being valid, as the next check shows.
    EXPECT_NE(forced_id, first_id);
    EXPECT_EQ(error("get_dataset_schema", {{"datasetId", first_id}}),
              "未找到: 数据集 " + std::to_string(first_id) + " 不存在");

    // Same path, other content: the file is imported again without force.
    write("att/t.csv", "名称,数量,单价\n甲,1,9.5\n乙,2,3\n丙,3,1\n");
    Json changed = import("att/t.csv");
    EXPECT_TRUE(changed["imported"].get<bool>());
    EXPECT_EQ(changed["datasets"][0]["rowCount"], 3);
    EXPECT_EQ(changed["datasets"][0]["colCount"], 3);
    // The replaced dataset left nothing behind.
    EXPECT_EQ(count("datasets"), 1);
    // Only the new file's three columns and three rows remain, so fields and rows go together with
    // the dataset they belong to.
    EXPECT_EQ(count("dataset_fields"), 3);
    EXPECT_EQ(count("dataset_rows"), 3);

    Json listed = ok("list_attachment_datasets", {{"rel", "att/t.csv"}});
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], changed["datasets"][0]);
    // A path with no datasets is answered with an empty list and not an error.
    EXPECT_EQ(ok("list_attachment_datasets", {{"rel", "att/other.csv"}}), Json::array());
}

TEST_F(DatasetCommandsTest, ColumnTypesAreInferredFromTheCells) {
    struct Case {
        std::string name;
        std::vector<std::string> cells;  // one per data row
        std::string type;
    };
    // Empty cells have no say in the type, and a single cell that does not fit turns the column to
    // text. Dates must exist: 2024-02-29 passes, 2023-02-29 does not. Eight digits without
    // separators count as a number, and a column with no filled cell falls back to text.
    const std::vector<Case> cases = {
        {"整数", {"1", "22", "-3", "+4"}, "number"},
        {"小数", {"0.5", "-1.25", ".5", "3."}, "number"},
        {"指数", {"1e3", "2.5E-2", "7", "8"}, "number"},
        {"前导零", {"007", "010", "1", "2"}, "number"},
        {"有空值", {"1", "", "3", ""}, "number"},
        {"千分位", {"1,234", "2", "3", "4"}, "text"},
        {"百分比", {"12%", "3", "4", "5"}, "text"},
        {"非数", {"1", "2", "N/A", "4"}, "text"},
        {"日期", {"2024-01-05", "2024-1-6", "2023-12-31", "2024-02-29"}, "date"},
        {"斜杠日期", {"2024/1/5", "2024/12/31", "2024/01/05", "1999/9/9"}, "date"},
        {"中文日期", {"2024年1月5日", "2024年12月31日", "2024年1月5日", ""}, "date"},
        {"日期时间",
         {"2024-01-05 08:30:00", "2024-01-05 8:30", "2024-01-05T23:59:59.5", "2024-01-05"},
         "date"},
        {"无效日期", {"2023-02-29", "2024-01-05", "2024-01-06", "2024-01-07"}, "text"},
        {"混合分隔", {"2024-01/05", "2024-01-05", "2024-01-06", "2024-01-07"}, "text"},
        {"数字与日期", {"1", "2024-01-05", "2", "3"}, "text"},
        {"紧凑日期", {"20240105", "20240106", "20240107", "20240108"}, "number"},
        {"全空", {"", "", "", ""}, "text"},
    };
    std::string csv;
    for (std::size_t c = 0; c < cases.size(); ++c) csv += (c ? "," : "") + cases[c].name;
    csv += "\n";
    // Builds the file row by row from cases listed by column. The fixed 4 means every case must
    // list four cells, since a shorter one would be read past its end.
    for (std::size_t r = 0; r < 4; ++r) {
        for (std::size_t c = 0; c < cases.size(); ++c) {
            const std::string& cell = cases[c].cells[r];
            // Only a comma calls for quotes here, as in 1,234; a cell with a quote in it would
            // need more escaping than this does.
            csv +=
                (c ? "," : "") + (cell.find(',') != std::string::npos ? "\"" + cell + "\"" : cell);
        }
        csv += "\n";
    }
    write("types.csv", csv);
    Json answer = import("types.csv");
    ASSERT_EQ(answer["datasets"][0]["rowCount"], 4);
    auto fields = fields_by_name(answer["datasets"][0]["id"]);
    for (const auto& c : cases) {
        ASSERT_TRUE(fields.contains(c.name)) << c.name;
        EXPECT_EQ(fields[c.name]["inferredType"], c.type) << c.name;
    }
    // Two of four cells are filled, though the column is still a number.
    EXPECT_DOUBLE_EQ(fields["有空值"]["completeness"].get<double>(), 0.5);
    EXPECT_DOUBLE_EQ(fields["全空"]["completeness"].get<double>(), 0.0);
    // Four empty cells are no value at all, not one shared value.
    EXPECT_EQ(fields["全空"]["distinctCount"], 0);
}

TEST_F(DatasetCommandsTest, RolesAreGivenOnlyWherePlain) {
    write("roles.csv",
          "订单ID,编号,paid,客户,城市\n"
          "A1,1,1,张三,北京\n"
          "A2,2,0,李四,北京\n"
          "A3,3,1,王五,上海\n"
          "A4,3,0,赵六,上海\n");
    auto f = fields_by_name(import("roles.csv")["datasets"][0]["id"]);
    // Four different values under a name ending in ID; the next column shows that a repeat rules
    // this role out.
    EXPECT_EQ(f["订单ID"]["semanticRole"], "id");
    EXPECT_EQ(f["编号"]["semanticRole"], "measure");  // a repeated value: no id
    // The name ends in the letters id, yet the column just repeats 1 and 0 and stays a measure.
    EXPECT_EQ(f["paid"]["semanticRole"], "measure");
    EXPECT_TRUE(f["客户"]["semanticRole"].is_null());  // every value distinct
    // Two cities over four rows repeat, while the four customers above do not, and that decides
    // between a category and no role.
    EXPECT_EQ(f["城市"]["semanticRole"], "category");
}

TEST_F(DatasetCommandsTest, ColumnNamesAreUniqueAndReachableByJsonPath) {
    // Repeated and empty header cells, names JSON would escape, a cell past
    // the header, blank rows between the data.
    write("names.csv",
          "a,a,,a_2,列1,\"x\"\"y\",back\\slash,\"two\nlines\",  pad  \n"
          "1,2,3,4,5,6,7,8,9,10\n"
          ",,,,,,,,,\n"
          "11,12,13,14,15,16,17,18,19\n");
    Json answer = import("names.csv");
    const auto id = answer["datasets"][0]["id"].get<std::int64_t>();
    // The line of commas alone is dropped, so of three lines below the header two are rows.
    EXPECT_EQ(answer["datasets"][0]["rowCount"], 2);
    std::vector<std::string> names;
    // Held in a variable for the loop, which refers into it.
    const Json described = schema(id);
    for (const auto& f : described["fields"]) names.push_back(f["name"]);
    // The second `a` becomes a_3 because a later header cell already owns a_2. An empty header
    // takes its position counted from 1, 列3, and so does the tenth column, which only the first
    // data row has. Quotes, backslashes and line breaks are replaced by characters that JSON need
    // not escape.
    const std::vector<std::string> expected = {"a",   "a_3",        "列3",       "a_2", "列1",
                                               "x'y", "back/slash", "two lines", "pad", "列10"};
    EXPECT_EQ(names, expected);
    // The first data row holds 1 to 10 in order, so column c must read c + 1; this shows that each
    // cleaned name still leads to its own cell.
    for (std::size_t c = 0; c < expected.size(); ++c) {
        EXPECT_EQ(value<std::string>(
                      "SELECT json_extract(data_json, ?1) FROM dataset_rows WHERE dataset_id = ?2 "
                      "AND row_index = 0",
                      column_path(expected[c]), id),
                  std::to_string(c + 1))
            << expected[c];
    }
    // The short row has the empty text in the column it lacks.
    EXPECT_EQ(value<std::string>(
                  "SELECT json_extract(data_json, ?1) FROM dataset_rows WHERE dataset_id = ?2 "
                  "AND row_index = 1",
                  column_path("列10"), id),
              "");
}

TEST_F(DatasetCommandsTest, PreviewPagesRowsInOrder) {
    // The number in each row equals its position counted from 1, so a page shows at once which
    // rows it holds.
    std::string csv = "序号,值\n";
    for (int i = 1; i <= 30; ++i) csv += std::to_string(i) + ",v" + std::to_string(i) + "\n";
    write("p.csv", csv);
    const auto id = import("p.csv")["datasets"][0]["id"].get<std::int64_t>();

    Json page = ok("preview_dataset_rows", {{"datasetId", id}, {"offset", 10}, {"limit", 3}});
    EXPECT_EQ(page["datasetId"], id);
    // Counts the whole dataset, not the page.
    EXPECT_EQ(page["total"], 30);
    EXPECT_EQ(page["offset"], 10);
    EXPECT_EQ(page["limit"], 3);
    EXPECT_EQ(page["columns"], Json::array({"序号", "值"}));
    // Offset 10 skips rows 1 to 10, so three rows from there are 11, 12 and 13.
    EXPECT_EQ(page["rows"], Json::parse(R"([{"序号":"11","值":"v11"},{"序号":"12","值":"v12"},)"
                                        R"({"序号":"13","值":"v13"}])"));

    Json defaults = ok("preview_dataset_rows", {{"datasetId", id}});
    EXPECT_EQ(defaults["offset"], 0);
    EXPECT_EQ(defaults["limit"], 100);
    EXPECT_EQ(defaults["rows"].size(), 30u);
    // Too large a limit is lowered to 1000, and the answer gives the limit used, not the one asked
    // for.
    EXPECT_EQ(ok("preview_dataset_rows", {{"datasetId", id}, {"limit", 1000000}})["limit"], 1000);
    // An offset past the last of the 30 rows is an empty page, not an error.
    EXPECT_EQ(ok("preview_dataset_rows", {{"datasetId", id}, {"offset", 40}})["rows"],
              Json::array());
    // Zero is taken as given and does not turn into the default of 100.
    EXPECT_EQ(ok("preview_dataset_rows", {{"datasetId", id}, {"limit", 0}})["rows"], Json::array());

    // Negative numbers are refused rather than raised to 0, and the message repeats the number
    // received.
    EXPECT_EQ(error("preview_dataset_rows", {{"datasetId", id}, {"offset", -1}}),
              "参数无效: offset 不能为负数（收到 -1）");
    EXPECT_EQ(error("preview_dataset_rows", {{"datasetId", id}, {"limit", -5}}),
              "参数无效: limit 不能为负数（收到 -5）");
    EXPECT_EQ(error("preview_dataset_rows", {{"datasetId", 999}}), "未找到: 数据集 999 不存在");
}

TEST_F(DatasetCommandsTest, BadPathsAndFilesAreRefusedAndChangeNothing) {
    write("ok.csv", "a,b\n1,2\n");
    // Kept for the comparison further down, after a failed import of the same path.
    Json stored = import("ok.csv");

    EXPECT_EQ(error("import_attachment_datasets", {{"rel", "missing.csv"}}),
              "附件文件不存在: missing.csv");
    EXPECT_EQ(error("import_attachment_datasets", {{"rel", "../ok.csv"}}),
              "非法相对路径（含 .. 或绝对前缀）: ../ok.csv");
    // Going into a folder first does not help: the second .. would climb out of the data
    // directory. Listing applies the same rule as importing.
    EXPECT_EQ(error("list_attachment_datasets", {{"rel", "a/../../x.csv"}}),
              "非法相对路径（含 .. 或绝对前缀）: a/../../x.csv");
    // A leading slash is dropped, as in /att/./t.csv above, and here nothing is left after it.
    EXPECT_EQ(error("import_attachment_datasets", {{"rel", "/"}}), "附件路径为空");
    // The name looks like a table, so it is the kind of file that is checked and not the
    // extension.
    fs::create_directories(data_dir() / "folder.csv");
    EXPECT_EQ(error("import_attachment_datasets", {{"rel", "folder.csv"}}),
              "附件不是普通文件: folder.csv");

    // A link that leads out of the data directory.
    test_support::TempDir outside;
    test_support::write_file(outside.path() / "secret.csv", "k,v\n1,2\n");
    fs::create_symlink(outside.path() / "secret.csv", data_dir() / "link.csv");
    // The path text itself holds no .., so the refusal depends on where the link leads. Only part
    // of the message is compared.
    EXPECT_NE(error("import_attachment_datasets", {{"rel", "link.csv"}}).find("经符号链接指向"),
              std::string::npos);

    // A file the reader refuses keeps the datasets made before.
    write("ok.csv", "");
    EXPECT_NE(error("import_attachment_datasets", {{"rel", "ok.csv"}}).find("CSV 文件没有任何内容"),
              std::string::npos);
    // The path now holds an empty file, yet its old dataset is still listed unchanged: a failed
    // read must not remove what it was to replace.
    EXPECT_EQ(ok("list_attachment_datasets", {{"rel", "ok.csv"}})[0], stored["datasets"][0]);

    // A table over the bound is refused whole.
    std::string wide;
    // Counts from 0 to 1000 inclusive, which makes 1001 columns, one over the bound.
    for (int c = 0; c <= 1000; ++c) wide += (c ? ",h" : "h") + std::to_string(c);
    // A thousand commas and an x also make 1001 cells, so the data row is as wide as the header.
    write("wide.csv", wide + "\n" + std::string(1000, ',') + "x\n");
    EXPECT_EQ(error("import_attachment_datasets", {{"rel", "wide.csv"}}),
              "表格过大，无法建立数据集：Sheet「wide」有 1001 列，上限 1000 列");

    // Just the dataset of ok.csv is left; none of the refused files added one.
    EXPECT_EQ(count("datasets"), 1);
    EXPECT_EQ(error("get_dataset_schema", {{"datasetId", 4242}}), "未找到: 数据集 4242 不存在");
}

// Sheets of a workbook made by openpyxl become datasets in sheet order;
// the list answers the newest first.
TEST_F(DatasetCommandsTest, WorkbookSheetsBecomeDatasets) {
    const fs::path xlsx = data_dir() / "att" / "book.xlsx";
    // openpyxl does not create folders, so the target's must exist before the script saves.
    fs::create_directories(xlsx.parent_path());
    const fs::path script = dir_.path() / "make.py";
    {
        // The block ends the stream's life, which writes the script out in full before Python
        // reads it.
        std::ofstream out(script);
        // Makes three sheets, the middle one without a cell. The dates are real date cells, which
        // a workbook stores as numbers with a date format.
        out << "import datetime, sys\n"
               "from openpyxl import Workbook\n"
               "wb = Workbook()\n"
               "ws = wb.active\n"
               "ws.title = '销售'\n"
               "ws.append(['区域', '金额', '日期'])\n"
               "ws.append(['华东', 100, datetime.date(2024, 1, 5)])\n"
               "ws.append(['华北', 2.5, datetime.date(2024, 2, 29)])\n"
               "ws2 = wb.create_sheet('空表')\n"
               "ws3 = wb.create_sheet('人员')\n"
               "ws3.append(['姓名', '年龄'])\n"
               "ws3.append(['张三', 30])\n"
               "wb.save(sys.argv[1])\n";
    }
    const std::string command = "/usr/bin/python3 " + script.string() + " " + xlsx.string();
    // Also stops the test when Python or openpyxl is not there, before a missing workbook can look
    // like an import fault.
    ASSERT_EQ(std::system(command.c_str()), 0);

    Json answer = import("att/book.xlsx");
    // The sheet without content yields no dataset and no error, so three sheets give two.
    ASSERT_EQ(answer["datasets"].size(), 2u);
    EXPECT_EQ(answer["datasets"][0]["sheetName"], "销售");
    EXPECT_EQ(answer["datasets"][0]["rowCount"], 2);
    EXPECT_EQ(answer["datasets"][1]["sheetName"], "人员");
    auto f = fields_by_name(answer["datasets"][0]["id"]);
    EXPECT_EQ(f["金额"]["inferredType"], "number");
    EXPECT_EQ(f["日期"]["inferredType"], "date");
    // The date cell comes out in the year-month-day form that the CSV tests use, and not as its
    // underlying day number.
    EXPECT_EQ(value<std::string>("SELECT json_extract(data_json, '$.\"日期\"') FROM dataset_rows "
                                 "WHERE dataset_id = ?1 AND row_index = 1",
                                 answer["datasets"][0]["id"].get<std::int64_t>()),
              "2024-02-29");

    Json listed = ok("list_attachment_datasets", {{"rel", "att/book.xlsx"}});
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["sheetName"], "人员");
    EXPECT_EQ(listed[1]["sheetName"], "销售");
}

}  // namespace
