// Reading the attachments of a chat message from the page's JSON.
#include <gtest/gtest.h>

#include "services/ai/message_attachments.h"

namespace {

using json = nlohmann::json;
namespace ai = velmora::services::ai;

// A valid element with its optional member left out. The failing cases are made from these samples
// by one change each, so an error can only come from that change.
const json kText = {
    {"kind", "text"}, {"filePath", "/a.txt"}, {"displayName", "a"}, {"content", "hello"}};
// A row count of zero is deliberate: it is present and valid, unlike a missing totalRows, which
// fails.
const json kExcel = {{"kind", "excel"},
                     {"filePath", "/b.xlsx"},
                     {"displayName", "b"},
                     {"markdown", "|x|"},
                     {"totalRows", 0}};
// Sets truncated to true, so the list test can tell a value that was read from the default false.
const json kPdf = {{"kind", "pdf"},
                   {"filePath", "/c.pdf"},
                   {"displayName", "c"},
                   {"content", "page"},
                   {"truncated", true}};

// Takes the base by value, so the shared samples stay unchanged; an existing key is replaced and a
// new one added.
json with(json base, const std::string& key, json value) {
    base[key] = std::move(value);
    return base;
}
// Works on a copy too, and erasing a key that is not there changes nothing.
json without(json base, const std::string& key) {
    base.erase(key);
    return base;
}

TEST(MessageAttachments, ElementsThatFailNameTheirProblem) {
    struct Case {
        json element;
        std::string error;
    };
    // A number can fail in two ways: -1 is an integer outside u64 and so an invalid value, while
    // 1.5 is the wrong type. The last case shows that an explicit null is refused for truncated;
    // only a missing key gets the default.
    const Case cases[] = {
        {json::array(),
         "invalid type: sequence, expected internally tagged enum MessageAttachment"},
        {"text",
         "invalid type: string \"text\", expected internally tagged enum MessageAttachment"},
        {without(kText, "kind"), "missing field `kind`"},
        {with(kText, "kind", "docx"),
         "unknown variant `docx`, expected one of `excel`, `text`, `pdf`"},
        {without(kText, "content"), "missing field `content`"},
        {without(kExcel, "totalRows"), "missing field `totalRows`"},
        {without(kPdf, "filePath"), "missing field `filePath`"},
        {with(kExcel, "totalRows", -1), "invalid value: integer `-1`, expected u64"},
        {with(kExcel, "totalRows", 1.5), "invalid type: floating point `1.5`, expected u64"},
        {with(kExcel, "truncatedSheets", {"a", 1}), "invalid type: integer `1`, expected a string"},
        {with(kText, "truncated", "yes"), "invalid type: string \"yes\", expected a boolean"},
        {with(kText, "truncated", nullptr), "invalid type: null, expected a boolean"},
    };
    for (const auto& c : cases) {
        auto read = ai::deserialize_message_attachments(c.element);
        ASSERT_FALSE(read.has_value()) << c.element.dump();
        EXPECT_EQ(read.error(), c.error) << c.element.dump();
    }
}

TEST(MessageAttachments, OptionalMembersDefaultAndForeignOnesAreIgnored) {
    // Both added members belong to the excel kind. There a negative totalRows fails, but a text
    // element must not even look at it.
    auto text = ai::deserialize_message_attachments(
        with(with(kText, "markdown", "ignored"), "totalRows", -5));
    ASSERT_TRUE(text.has_value()) << text.error();
    // std::get throws on another alternative, so this line also checks that the kind chose the
    // right type.
    const auto& t = std::get<ai::TextAttachment>(*text);
    EXPECT_EQ(t.content, "hello");
    EXPECT_FALSE(t.truncated);

    auto excel = ai::deserialize_message_attachments(kExcel);
    ASSERT_TRUE(excel.has_value()) << excel.error();
    EXPECT_EQ(std::get<ai::ExcelAttachment>(*excel).total_rows, 0u);
    EXPECT_TRUE(std::get<ai::ExcelAttachment>(*excel).truncated_sheets.empty());
}

TEST(MessageAttachments, AListKeepsItsOrderAndFailsWhole) {
    const json null_value = nullptr;
    const json empty = json::array();
    // No pointer, a JSON null and an empty array all mean no attachments, and none of them is an
    // error. The cast gives the three list elements one type, without which the loop would not
    // compile.
    for (const json* none : {static_cast<const json*>(nullptr), &null_value, &empty}) {
        auto list = ai::deserialize_attachment_list(none);
        ASSERT_TRUE(list.has_value());
        EXPECT_TRUE(list->empty());
    }
    // Three different kinds, so a changed order shows up as a wrong type at some index.
    json three = {kPdf, kExcel, kText};
    auto list = ai::deserialize_attachment_list(&three);
    ASSERT_TRUE(list.has_value()) << list.error();
    ASSERT_EQ(list->size(), 3u);
    EXPECT_TRUE(std::holds_alternative<ai::PdfAttachment>((*list)[0]));
    EXPECT_TRUE(std::get<ai::PdfAttachment>((*list)[0]).truncated);
    EXPECT_TRUE(std::holds_alternative<ai::ExcelAttachment>((*list)[1]));
    EXPECT_TRUE(std::holds_alternative<ai::TextAttachment>((*list)[2]));

    // The first element is valid, yet the result is an error and not a list of one.
    json one_bad = {kText, with(kText, "kind", "docx")};
    EXPECT_FALSE(ai::deserialize_attachment_list(&one_bad).has_value());
    // A lone attachment object is not wrapped into a list; the error calls a JSON object a map.
    json not_a_list = kText;
    EXPECT_EQ(ai::deserialize_attachment_list(&not_a_list).error(),
              "invalid type: map, expected a sequence");
}

}  // namespace
