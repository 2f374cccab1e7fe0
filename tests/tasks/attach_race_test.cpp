// An add of identical bytes racing the delete of the last row that names
// the same stored file: the add may reuse the file only if the delete then
// keeps it, so after every round each row still has its file.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <latch>
#include <optional>
#include <string>
#include <thread>

#include "attach_fixture.h"
#include "services/task_attachment.h"

namespace {

namespace fs = std::filesystem;
namespace ta = velmora::services::task_attachment;

class AttachRace : public attach_test::TaskAttachmentTest {};

TEST_F(AttachRace, AnAddAndTheDeleteOfTheLastRowNeverLeaveARowWithoutItsFile) {
    const std::string content = "the same bytes every time";
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content.data()),
                                        content.size());
    auto t = task();
    for (int round = 0; round < 300; ++round) {
        auto first = ta::save_bytes(*state_->db, data_dir(), t, "shared.txt", bytes);
        ASSERT_TRUE(first.has_value()) << first.error().display();

        std::latch start(2);
        std::optional<velmora::Result<ta::TaskAttachment>> added;
        std::optional<velmora::Result<bool>> deleted;
        std::thread adder([&] {
            start.arrive_and_wait();
            added = ta::save_bytes(*state_->db, data_dir(), t, "shared.txt", bytes);
        });
        std::thread deleter([&] {
            start.arrive_and_wait();
            deleted = ta::delete_attachment(*state_->db, data_dir(), first->id);
        });
        adder.join();
        deleter.join();
        ASSERT_TRUE(added->has_value()) << added->error().display();
        ASSERT_TRUE(deleted->has_value() && **deleted);

        auto rows = ta::list_attachments(*state_->db, t);
        ASSERT_TRUE(rows.has_value());
        ASSERT_EQ(rows->size(), 1u);
        ASSERT_TRUE(fs::is_regular_file(data_dir() / rows->front().rel_path))
            << "round " << round << ": " << rows->front().rel_path << " lost its file";
        ASSERT_TRUE(ta::delete_attachment(*state_->db, data_dir(), rows->front().id).has_value());
    }
}

}  // namespace
