// Task attachment tests through the program's own dispatcher on a real
// database file and data directory: tasks written directly, attachments
// added as the page adds them, and the stored files looked at on disk.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "state_fixture.h"

namespace attach_test {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Views the characters as bytes without copying them and uses the program's own encoder, so the
// result is in the strict form the add command accepts.
inline std::string base64(const std::string& bytes) {
    return velmora::crypto::base64_encode(
        {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

class TaskAttachmentTest : public test_support::StateCommandTest {
  protected:
    // Writes the row directly, which also allows a task that is already deleted. The return value
    // of exec serves as the new task's id.
    std::int64_t task(bool deleted = false) {
        return exec("INSERT INTO tasks (title, is_deleted) VALUES ('t', ?1)",
                    std::int64_t{deleted ? 1 : 0});
    }

    ojson add(std::int64_t task_id, const std::string& file_name, const std::string& bytes) {
        return ok("add_task_attachment",
                  {{"taskId", task_id}, {"fileName", file_name}, {"base64Data", base64(bytes)}});
    }
    // Sends the text unencoded, unlike add, so malformed Base64 reaches the command.
    std::string add_error(std::int64_t task_id, const std::string& file_name,
                          const std::string& base64_text) {
        return error("add_task_attachment",
                     {{"taskId", task_id}, {"fileName", file_name}, {"base64Data", base64_text}});
    }
    ojson add_path(std::int64_t task_id, const std::filesystem::path& source) {
        return ok("add_task_attachment_from_path",
                  {{"taskId", task_id}, {"sourcePath", source.string()}});
    }
    // Anything but a JSON true counts as false, so an unexpected answer fails the caller's check
    // instead of throwing.
    bool remove(std::int64_t id) {
        auto answer = ok("delete_task_attachment", {{"id", id}});
        return answer.is_boolean() && answer.get<bool>();
    }
    ojson list(std::int64_t task_id) { return ok("list_task_attachments", {{"taskId", task_id}}); }

    std::filesystem::path data_dir() const { return dir_.path(); }
    // Needs only the record, so it still works after the row has been deleted.
    std::filesystem::path stored(const ojson& record) const {
        return data_dir() / record.at("rel_path").get<std::string>();
    }
    std::filesystem::path task_folder(std::int64_t task_id) const {
        return data_dir() / "vl_assets" / "task_files" / std::to_string(task_id);
    }
    // Spells out the expected path instead of asking the service; it must stay in step with
    // task_folder.
    std::string rel(std::int64_t task_id, const std::string& name) const {
        return "vl_assets/task_files/" + std::to_string(task_id) + "/" + name;
    }
    // Counts the rows of all tasks together.
    std::int64_t rows() { return value<std::int64_t>("SELECT COUNT(*) FROM task_attachments"); }
};

}  // namespace attach_test
