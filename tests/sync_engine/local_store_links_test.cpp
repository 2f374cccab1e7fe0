// A pull from a shared local folder in which someone planted symbolic links
// to files outside it: a note file, a folder of notes and an attachment that
// are links. Each is one error line of its entry; the other notes arrive,
// nothing of the outside files reaches a note or the data folder, and the
// next push writes nothing through the links.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "push_fixture.h"
#include "services/sync_v1/backend_local.h"
#include "store_writer.h"
#include "vl_core/hash.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora;
using push_test::Device;
using test_support::note_entry;
using test_support::StoreWriter;
namespace sv = services::sync_v1;

std::string id(int n) {
    return fmt::format("00000000-0000-4000-8000-{:012}", n);
}

TEST(LocalStoreLinks, APullTakesNothingThroughALink) {
    test_support::TempDir dir;
    const fs::path root = dir.path() / "store";
    const fs::path outside = dir.path() / "outside";
    test_support::write_file(outside / "secret.txt", "the outside secret");
    test_support::write_file(outside / "notes" / (id(3) + ".md"), "---\ntitle: x\n---\n\nsecret");
    sv::LocalBackend store(root.string());

    StoreWriter w;
    w.add_note(note_entry(id(1), "Plain"), "a plain note");
    // Entries whose files the writer does not make: the links stand there.
    auto& linked = w.add_entry_only(note_entry(id(2), "Linked file"));
    linked.remote_path = "notes/" + id(2) + ".md";
    auto& in_linked = w.add_entry_only(note_entry(id(3), "In a linked folder"));
    in_linked.remote_path = "shared/" + id(3) + ".md";
    const std::string secret = "the outside secret";
    w.manifest().attachments.push_back({vl_core::sha256_hex(secret),
                                        static_cast<std::int64_t>(secret.size()),
                                        "image/png",
                                        "png",
                                        {"vl_assets/images/s.png"}});
    ASSERT_TRUE(w.write(store));
    fs::create_symlink(outside / "secret.txt", root / "notes" / (id(2) + ".md"));
    fs::create_symlink(outside / "notes", root / "shared");
    const fs::path attachment =
        sv::resolve_under_root(root, sv::attachment_remote_path(vl_core::sha256_hex(secret)));
    fs::create_directories(attachment.parent_path());
    fs::create_symlink(outside / "secret.txt", attachment);

    Device device;
    auto pulled = device.pull(store);
    ASSERT_TRUE(pulled) << pulled.error().display();
    EXPECT_EQ(pulled->downloaded, 1u);
    // Attachments come before the notes.
    ASSERT_EQ(pulled->errors.size(), 3u);
    EXPECT_TRUE(pulled->errors[0].starts_with("下载附件 ")) << pulled->errors[0];
    for (const auto& [line, title] : {std::pair{1, std::string("「Linked file」")},
                                      std::pair{2, std::string("「In a linked folder」")}})
        EXPECT_NE(pulled->errors[line].find(title), std::string::npos) << pulled->errors[line];
    for (const auto& line : pulled->errors)
        EXPECT_NE(line.find("是符号链接"), std::string::npos) << line;
    EXPECT_EQ(device.value<std::int64_t>("SELECT count(*) FROM notes WHERE content LIKE "
                                         "'%secret%'"),
              0);
    EXPECT_FALSE(fs::exists(device.data_dir() / "vl_assets/images/s.png"));

    // The next push leaves the links and their targets as they are.
    auto pushed = device.push(store);
    ASSERT_TRUE(pushed) << pushed.error().display();
    EXPECT_TRUE(fs::is_symlink(root / "notes" / (id(2) + ".md")));
    EXPECT_EQ(test_support::read_file(outside / "secret.txt"), secret);
    EXPECT_EQ(test_support::read_file(outside / "notes" / (id(3) + ".md")),
              "---\ntitle: x\n---\n\nsecret");
}

}  // namespace
