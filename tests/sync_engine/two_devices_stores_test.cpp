// Two devices sharing a real store through the run frame: what one device
// published (notes with their folders and tags, an attachment, the content
// records of the seven kinds) arrives whole on the other, in the order of
// its progress events, and a second pull with nothing changed writes
// nothing.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "content_fixture.h"
#include "database/folders.h"
#include "pull_fixture.h"
#include "services/sync_v1/local_manifest.h"
#include "services/sync_v1/pull.h"
#include "services/sync_v1/run.h"
#include "vl_core/hash.h"

namespace {

using namespace velmora;
using namespace pull_test;
namespace sv = services::sync_v1;
namespace mf = services::sync_v1::manifest;

class TwoDevices : public StorePullTest {
  protected:
    // Goes through the run frame instead of calling the pull directly, so the frame's own handling
    // of results and events is tested too.
    sv::RunResult<SyncPullResult> run() {
        return sv::run_pull(device.env(), 1, false, sv::pull::pull);
    }
};

TEST_P(TwoDevices, WhatOneDevicePublishedArrivesWholeOnTheOther) {
    Device a;
    // The folder comes first because the note below needs its id.
    auto folder = database::folders::ensure_folder_path(a.db(), "Work/Plans").value();
    const auto plan = a.note("plan", "Plan", "# Plan\n\n![](vl_assets/images/plan.png)", folder);
    a.note("other", "Other", "see [[Plan]]");
    a.exec("INSERT INTO tags (name) VALUES ('red')");
    // Links the note to each row of tags, here the single "red" inserted above; ?1 is bound to the
    // note's id.
    a.exec("INSERT INTO note_tags (note_id, tag_id) SELECT ?1, id FROM tags", plan);
    test_support::add_content_records(a.db());
    // Publishes the database as it stands, so the notes, tags and content records must all be in
    // place by now.
    publish(a, store());
    // The attachment beside the notes, listed in the manifest.
    const std::string picture = "PNG bytes of the plan";
    auto published = store().read_manifest();
    ASSERT_TRUE(published.has_value() && published->has_value());
    // A copy of the published manifest, extended below and written back. It also serves as the
    // expected content in the comparisons after each pull.
    mf::SyncManifestV1 manifest = **published;
    mf::AttachmentEntry attachment;
    attachment.hash = vl_core::sha256_hex(picture);
    attachment.size = static_cast<std::int64_t>(picture.size());
    attachment.ext = "png";
    attachment.paths = {"vl_assets/images/plan.png"};
    manifest.attachments.push_back(attachment);
    // The file goes up before the manifest that lists it, so the manifest does not name an
    // attachment the store lacks.
    ASSERT_TRUE(store().put_attachment(attachment.hash, picture).has_value());
    ASSERT_TRUE(store().write_manifest(manifest).has_value());

    auto outcome = run();
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    // The streamed message is evaluated only if the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(outcome->errors.empty()) << outcome->errors.front();
    // The two notes. The content records arrive in the same pull but are not part of this count.
    EXPECT_EQ(outcome->downloaded, 2u);
    EXPECT_EQ(outcome->attachments_downloaded, 1u);
    EXPECT_EQ(device.dump(false), a.dump(false));
    EXPECT_EQ(test_support::read_file(device.data_dir() / "vl_assets/images/plan.png"), picture);
    // Recomputed from the receiving database, so the hashes are derived from what was really
    // stored and not copied from the remote manifest.
    auto here = mf::compute_local_manifest(device.db(), "3.5.3", "device-b");
    ASSERT_TRUE(here.has_value()) << here.error().display();
    test_support::expect_same_content(*here, manifest);
    // The attachment arrives before the notes, one of which shows it as a picture, and "done"
    // closes the run.
    EXPECT_EQ(trail(device.events()),
              (std::vector<std::string>{"compute 0/0", "diff 0/0", "attachments 1/1",
                                        "download 1/2", "download 2/2", "external", "done 0/0"}));

    // Taken after the first pull; an equal dump after the second shows that no dumped row was
    // rewritten.
    const std::string once = device.dump();
    device.events().clear();
    auto again = run();
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(again->downloaded, 0u);
    EXPECT_TRUE(again->errors.empty()) << again->errors.front();
    EXPECT_EQ(device.dump(), once);
    auto after = mf::compute_local_manifest(device.db(), "3.5.3", "device-b");
    ASSERT_TRUE(after.has_value());
    test_support::expect_same_content(*after, manifest);
}

// Each TEST_P above runs once per store kind listed here, against the same expectations.
INSTANTIATE_TEST_SUITE_P(Stores, TwoDevices,
                         test_support::store_params({test_support::StoreKind::Local,
                                                     test_support::StoreKind::Rclone}),
                         test_support::store_param_name);

}  // namespace
