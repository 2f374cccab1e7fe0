// Planning from a spreadsheet on workbooks made by openpyxl and on a CSV
// file: what reaches the model and the size warnings the plan carries.
#include <string>

#include "../import/workbook_files.h"
#include "assist_fixture.h"

namespace {

using assist_test::kDeepseek;
using nlohmann::json;

// Writes a workbook or CSV file into the test directory, plans from it, and checks the warnings
// that come back with the plan. Each reply queued by plan holds tasks the command accepts, so what
// varies between its calls is the file. The failure checks queue their own replies and call the
// command directly.
class PlanExcelTest : public assist_test::AssistCommandTest {
  protected:
    void SetUp() override {
        AssistCommandTest::SetUp();
        use_model(kDeepseek);
    }
    // Plans from the file with a reply that carries its own batch id and
    // warnings, which the command replaces.
    json plan(const std::string& path) {
        // The reply carries a warning of its own, so the exact comparisons in the tests also show
        // that the model's warnings are not merged in.
        reply_text(kDeepseek,
                   R"({"tasks":[{"title":"跑"}],"batchId":"b","warnings":["model says"]})");
        return ok("ai_plan_from_excel", {{"request", {{"filePath", path}}}});
    }
};

TEST_F(PlanExcelTest, RowCountWarningWithoutCutSheets) {
    auto path = dir_.path() / "训练.xlsx";
    // The rest of the test needs the file, so a failed script ends it here.
    ASSERT_TRUE(workbook_test::run_openpyxl(dir_.path(),
                                            "wb = openpyxl.Workbook()\n"
                                            "ws = wb.active\nws.title = '计划'\n"
                                            "ws.append(['日期', '内容'])\n"
                                            "for i in range(800): ws.append([i, '跑步'])\n"
                                            "wb.save(out)\n",
                                            path));
    auto result = plan(path.string());
    // The header row is not counted: 801 rows are written and 800 reported.
    EXPECT_EQ(
        result["warnings"],
        json::array({"Excel「训练.xlsx」共 800 行 / 1 个 Sheet，AI 处理可能稍慢，请耐心等待。"}));
    EXPECT_TRUE(result["batchId"].get<std::string>().starts_with("plan_"));
    auto message = user_message();
    EXPECT_NE(message.find(
                  "## 文件\n训练.xlsx\n\n## 计划周期\n2025-05-20 ~ 2025-06-18（共 30 天）\n\n"
                  "## Excel 内容（多 Sheet 拼接的 markdown 表）\n\n## Sheet: 计划 （共 800 行）"),
              std::string::npos)
        << message.substr(0, 400);
}

TEST_F(PlanExcelTest, CutSheetsWarningNamesEverySheet) {
    auto path = dir_.path() / "资料.xlsx";
    ASSERT_TRUE(workbook_test::run_openpyxl(dir_.path(),
                                            "wb = openpyxl.Workbook()\n"
                                            "for n, name in enumerate(['计划', '参考']):\n"
                                            "    ws = wb.active if n == 0 else wb.create_sheet()\n"
                                            "    ws.title = name\n"
                                            "    ws.append(['内容'])\n"
                                            "    for i in range(400): ws.append(['长' * 100])\n"
                                            "wb.save(out)\n",
                                            path));
    // Each sheet holds 400 rows of 100 characters, 40000 characters in all. The total is 800 rows,
    // as in the test above, yet the warning differs, so the amount of text decides which one is
    // given and not just the row count.
    EXPECT_EQ(plan(path.string())["warnings"],
              json::array({"Excel「资料.xlsx」共 800 行 / 2 个 Sheet，因体积较大，以下 Sheet "
                           "已截取代表性内容：计划、参考"}));
}

TEST_F(PlanExcelTest, FiveHundredRowsGiveNoWarningAndEmptyPlansFail) {
    std::string csv = "日期,内容\n";
    // These 500 data rows give no warning while 800 do, so the limit lies at or above 500.
    for (int i = 0; i < 500; ++i) csv += std::to_string(i) + ",跑步\n";
    auto path = dir_.file("plan.csv");
    test_support::write_file(path, csv);
    EXPECT_EQ(plan(path)["warnings"], json::array());

    // An empty tasks array and a missing tasks key fail differently: the first asks the user for
    // more detail, the second, below, is reported as unparsable with the reply's text.
    reply_text(kDeepseek, R"({"tasks":[],"milestones":[{"title":"m"}]})");
    EXPECT_EQ(error("ai_plan_from_excel", {{"request", {{"filePath", path}}}}),
              "AI 没有从 Excel 中提取出任何待办，可能内容太散；建议在『额外说明』里告诉 AI "
              "你想从 Excel 中拿什么后重试");
    reply_text(kDeepseek, R"({"milestones":[]})");
    EXPECT_EQ(error("ai_plan_from_excel", {{"request", {{"filePath", path}}}}),
              "AI 返回的 JSON 无法解析。原始响应：\n{\"milestones\":[]}");
}

}  // namespace
