// The push's attachments under faults, on a WebDAV store (the scripted
// fault server) and a local folder: an upload cut half-way or a push killed
// at any step of its attachments and manifest leaves every attachment on
// the store absent or whole, the database sound and the device's files as
// they were; the next push repairs what is missing, also an attachment a
// store holds cut from before, and a second device pulls the right bytes.
// A push that finds nothing to send asks a WebDAV store what it holds in a
// number of requests that does not grow with the attachments.
//
// A WebDAV push to be killed runs in this test program started again for
// AttachmentPushKillChild.Pushes, with VL_KILL_PUSH_DIR (the device's data
// folder) and VL_KILL_PUSH_URL (the store) in its environment; without them
// that test skips at once. A local push to be killed runs in a forked child.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fault_peer.h"
#include "push_fixture.h"
#include "services/sync_v1/backend_local.h"
#include "services/sync_v1/backend_webdav.h"
#include "services/sync_v1/runtime.h"
#include "util/file_write.h"
#include "vl_core/hash.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace velmora;
using nlohmann::json;
using push_test::Device;
namespace sv = services::sync_v1;

constexpr const char* kDirVariable = "VL_KILL_PUSH_DIR";
constexpr const char* kUrlVariable = "VL_KILL_PUSH_URL";

sv::WebDavBackend webdav_store(const std::string& url) {
    return sv::WebDavBackend(services::webdav::WebDavClient(url, "u", "p"));
}

Result<sv::SyncPushResult> push_from(const fs::path& dir, sv::Backend& store) {
    auto db = TRY(database::DbHandle::open((dir / "app.db").string()));
    const sv::PushContext ctx{.db = *db,
                              .backend_id = 1,
                              .backend = store,
                              .app_version = "3.5.3",
                              .device_name = "killed",
                              .data_dir = dir,
                              .events = nullptr};
    return sv::push::push(ctx);
}

TEST(AttachmentPushKillChild, Pushes) {
    const char* dir = std::getenv(kDirVariable);
    const char* url = std::getenv(kUrlVariable);
    if (!dir || !url) GTEST_SKIP() << "runs only as the push that AttachmentPushKill kills";
    auto store = webdav_store(url);
    (void)push_from(dir, store);
    _exit(0);  // not killed: the parent sees it ended on its own
}

// The picture of note i: its path under the data folder and its bytes.
struct Picture {
    std::string uuid;
    std::string rel;
    std::string bytes;
    std::string hash() const { return vl_core::sha256_hex(bytes); }
};

Picture picture(int i, std::size_t size) {
    Picture p{fmt::format("00000000-0000-4000-8000-{:012}", i),
              fmt::format("vl_assets/images/p{:03}.png", i), std::string(size, '\0')};
    for (std::size_t k = 0; k < size; ++k) p.bytes[k] = static_cast<char>((i * 31 + k * 7) % 251);
    return p;
}

// A device's library: pictures shown by notes, and two plain notes.
struct Library {
    Device device;
    std::vector<Picture> pictures;

    void add(int first, int count, std::size_t size) {
        for (int i = first; i < first + count; ++i) {
            pictures.push_back(picture(i, size + static_cast<std::size_t>(i)));
            const Picture& p = pictures.back();
            device.note_with_image(p.uuid, p.rel, p.bytes);
        }
    }
};

// Every attachment the manifest announces is on the store whole, every note
// it announces has its file, and no picture of the library sits on the
// store under its name with other bytes.
void expect_store_sound(sv::Backend& store, const std::vector<Picture>& pictures) {
    auto read = store.read_manifest();
    ASSERT_TRUE(read) << read.error().display();
    if (*read) {
        for (const auto& a : (*read)->attachments) {
            auto got = store.get_attachment(a.hash);
            ASSERT_TRUE(got && *got) << "announced, not stored: " << a.hash;
            EXPECT_EQ(vl_core::sha256_hex(**got), a.hash) << "announced, not whole";
        }
        for (const auto& e : (*read)->entries) {
            auto got = store.get_note(e.remote_path);
            EXPECT_TRUE(got && *got) << "announced, no file: " << e.remote_path;
        }
    }
    for (const auto& p : pictures) {
        auto got = store.get_attachment(p.hash());
        ASSERT_TRUE(got) << got.error().display();
        if (*got) {
            EXPECT_EQ(**got, p.bytes) << "a cut attachment under its name: " << p.rel;
        }
    }
}

// The database passes its check, and the device's files are as they were.
void expect_device_sound(Library& lib, std::int64_t notes) {
    EXPECT_EQ(lib.device.value<std::string>("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(lib.device.value<std::int64_t>("SELECT count(*) FROM notes"), notes);
    for (const auto& p : lib.pictures)
        EXPECT_EQ(test_support::read_file(lib.device.data_dir() / p.rel), p.bytes) << p.rel;
}

// A push that must end without errors, having announced every picture.
void expect_repaired(Library& lib, sv::Backend& store) {
    auto pushed = lib.device.push(store);
    ASSERT_TRUE(pushed) << pushed.error().display();
    EXPECT_TRUE(pushed->errors.empty()) << pushed->errors.front();
    auto m = push_test::manifest_of(store);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->attachments.size(), lib.pictures.size());
    expect_store_sound(store, lib.pictures);
}

// A second device pulls every picture with the right bytes.
void expect_second_device_gets_them(sv::Backend& store, const std::vector<Picture>& pictures) {
    Device other("device-b");
    auto pulled = other.pull(store);
    ASSERT_TRUE(pulled) << pulled.error().display();
    EXPECT_TRUE(pulled->errors.empty()) << pulled->errors.front();
    for (const auto& p : pictures)
        EXPECT_EQ(test_support::read_file(other.data_dir() / p.rel), p.bytes) << p.rel;
}

class AttachmentPushWebDav : public test_support::FaultPeerTest {
  protected:
    sv::WebDavBackend store() const { return webdav_store(peer_->url("")); }
    // The temporary attachment files on the store.
    std::vector<std::string> temporary_files() const {
        auto hrefs = sv::runtime().block_on<std::vector<std::string>>(
            store().client().list_hrefs("attachments", "infinity"));
        EXPECT_TRUE(hrefs) << hrefs.error().display();
        std::vector<std::string> found;
        for (const auto& href : hrefs.value_or(std::vector<std::string>{}))
            if (href.find(".tmp.") != std::string::npos) found.push_back(href);
        return found;
    }
};

// The device's record of the temporary uploads it may have left.
fs::path upload_record(Library& lib) {
    return lib.device.data_dir() / "sync_uploads" / "backend_1";
}

// The case of a kill during an upload to a server that writes in place,
// here with the connection cut: the push fails that attachment and leaves
// it out of the manifest, nothing cut stays under its name, and the next
// push uploads it.
TEST_F(AttachmentPushWebDav, ACutUploadIsRepairedByTheNextPush) {
    Library lib;
    lib.add(0, 2, 4000);
    lib.add(10, 1, 30001);
    auto dav = store();
    const std::string cut = lib.pictures.back().hash();
    peer_->script(json::array({{{"method", "PUT"},
                                {"path", "/" + sv::attachment_remote_path(cut) + "*"},
                                {"answers", {{{"partial", 15000}}}}}}));
    auto first = lib.device.push(dav);
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_EQ(first->errors.size(), 1u);
    EXPECT_TRUE(first->errors[0].starts_with(fmt::format("上传附件 {} 失败: ", cut.substr(0, 8))))
        << first->errors[0];
    auto m = push_test::manifest_of(dav);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->attachments.size(), 2u);
    expect_store_sound(dav, lib.pictures);
    EXPECT_FALSE(peer_->file("/" + sv::attachment_remote_path(cut)));
    EXPECT_EQ(temporary_files().size(), 1u) << "what arrived of the cut upload";
    EXPECT_TRUE(fs::exists(upload_record(lib)));

    peer_->script(json::array());
    expect_repaired(lib, dav);
    EXPECT_EQ(temporary_files(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(upload_record(lib))) << "nothing is left to remove";
    expect_second_device_gets_them(dav, lib.pictures);
}

// A store that holds an attachment cut short from before (the landed
// program's upload straight to the final name, or another client) heals on
// the next push, whether the store answers with one deep listing or a HEAD
// per attachment.
TEST_F(AttachmentPushWebDav, AnAttachmentStoredCutIsUploadedAgain) {
    struct Case {
        const char* name;
        int pictures;
        bool refuse_deep_listing;
    };
    for (const Case& c : {Case{"a few", 3, false}, Case{"many", 24, false},
                          Case{"many, deep listing refused", 24, true}}) {
        SCOPED_TRACE(c.name);
        peer_->reset();
        Library lib;
        lib.add(0, c.pictures, 3000);
        auto dav = store();
        auto first = lib.device.push(dav);
        ASSERT_TRUE(first && first->errors.empty());
        const Picture& damaged = lib.pictures[1];
        ASSERT_TRUE(sv::runtime().block_on<void>(
            dav.client().put_raw(sv::attachment_remote_path(damaged.hash()), "")));
        if (c.refuse_deep_listing)
            peer_->script(json::array({{{"method", "PROPFIND"},
                                        {"header", {{"Depth", "infinity"}}},
                                        {"answers", {{{"status", 403}}}}}}));

        auto again = lib.device.push(dav);
        ASSERT_TRUE(again) << again.error().display();
        EXPECT_TRUE(again->errors.empty()) << again->errors.front();
        EXPECT_EQ(again->attachments_uploaded, 1u);
        EXPECT_EQ(again->attachments_skipped, static_cast<std::uint64_t>(c.pictures - 1));
        EXPECT_EQ(peer_->file("/" + sv::attachment_remote_path(damaged.hash())), damaged.bytes);
        expect_second_device_gets_them(dav, lib.pictures);
    }
}

// What other devices' pushes and cut manifest writes left on the store goes
// with the next push once it is a day old, however few attachments the
// library has; what is younger stays.
TEST_F(AttachmentPushWebDav, APushOfAFewAttachmentsRemovesDayOldLeftovers) {
    Library lib;
    lib.add(0, 2, 3000);
    auto dav = store();
    const std::string foreign = vl_core::sha256_hex("another device's picture");
    const std::string old_upload =
        "/" + sv::attachment_remote_path(foreign) + ".tmp." + std::string(32, 'b');
    const std::string young_upload =
        "/" + sv::attachment_remote_path(foreign) + ".tmp." + std::string(32, 'c');
    const std::string old_manifest = "/manifest.json.tmp." + std::string(32, 'd');
    const std::string young_manifest = "/manifest.json.tmp." + std::string(32, 'e');
    for (const auto& [path, age] :
         {std::pair{old_upload, 2 * 24 * 3600}, std::pair{young_upload, 3600},
          std::pair{old_manifest, 2 * 24 * 3600}, std::pair{young_manifest, 3600}}) {
        ASSERT_TRUE(sv::runtime().block_on<void>(dav.client().put(path.substr(1), "left")));
        peer_->age(path, age);
    }
    auto pushed = lib.device.push(dav);
    ASSERT_TRUE(pushed) << pushed.error().display();
    EXPECT_TRUE(pushed->errors.empty()) << pushed->errors.front();
    EXPECT_FALSE(peer_->file(old_upload));
    EXPECT_FALSE(peer_->file(old_manifest));
    EXPECT_TRUE(peer_->file(young_upload));
    EXPECT_TRUE(peer_->file(young_manifest));
    expect_store_sound(dav, lib.pictures);
}

// The requests of a push that has nothing to send: the same number for 20
// attachments as for 60, one deep listing and no request per attachment.
TEST_F(AttachmentPushWebDav, ANoChangePushAsksTheStoreOnce) {
    std::vector<std::size_t> counts;
    for (int pictures : {20, 60}) {
        peer_->reset();
        Library lib;
        lib.add(0, pictures, 200);
        auto dav = store();
        auto first = lib.device.push(dav);
        ASSERT_TRUE(first && first->errors.empty());
        const std::size_t before = peer_->log().size();
        auto again = lib.device.push(dav);
        ASSERT_TRUE(again && again->errors.empty());
        EXPECT_EQ(again->attachments_skipped, static_cast<std::uint64_t>(pictures));
        const json log = peer_->log();
        std::size_t heads = 0, deep = 0;
        for (std::size_t i = before; i < log.size(); ++i) {
            if (log[i]["method"] == "HEAD") ++heads;
            if (log[i]["method"] == "PROPFIND" && log[i]["target"] == "/attachments/") ++deep;
        }
        EXPECT_EQ(heads, 0u);
        EXPECT_EQ(deep, 1u);
        counts.push_back(log.size() - before);
    }
    EXPECT_EQ(counts[0], counts[1]);
}

// The push of this test program started again with the device and store in
// its environment; killed by the test, or by the object.
class PushChild {
  public:
    PushChild(const fs::path& dir, const std::string& url) {
        std::vector<std::string> vars = {std::string(kDirVariable) + "=" + dir.string(),
                                         std::string(kUrlVariable) + "=" + url};
        std::vector<char*> env;
        for (char** e = environ; *e; ++e) env.push_back(*e);
        for (auto& v : vars) env.push_back(v.data());
        env.push_back(nullptr);
        char self[] = "/proc/self/exe";
        char filter[] = "--gtest_filter=AttachmentPushKillChild.Pushes";
        char* argv[] = {self, filter, nullptr};
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            int null = open("/dev/null", O_WRONLY);
            if (null >= 0) {
                dup2(null, STDOUT_FILENO);
                dup2(null, STDERR_FILENO);
            }
            execve(self, argv, env.data());
            _exit(127);
        }
    }
    ~PushChild() { (void)kill_now(); }
    // True when the child was still running and ended by the SIGKILL.
    bool kill_now() {
        if (pid_ <= 0) return false;
        ::kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

  private:
    pid_t pid_ = -1;
};

// Each step of the attachments and the manifest where a push can die: the
// server holds the request at that point (having kept what it got, or
// having carried it out) until the test has killed the push.
TEST_F(AttachmentPushWebDav, APushKilledAtEachStepLeavesNothingHalfDone) {
    struct KillPoint {
        const char* name;
        const char* method;
        const char* path;  // a prefix
        json answers;
        bool changes_store;
    };
    const json hold_partial = {{"partial", 9000}, {"hold", 120}};
    const json hold_applied = {{"applied", true}, {"hold", 120}};
    const json stall = {{"stall", 120}};
    const KillPoint points[] = {
        {"an attachment half uploaded", "PUT", "/attachments/", {hold_partial}, true},
        {"an attachment uploaded, not moved", "MOVE", "/attachments/", {stall}, false},
        {"an attachment moved, its answer lost", "MOVE", "/attachments/", {hold_applied}, true},
        {"the second attachment half uploaded",
         "PUT",
         "/attachments/",
         {{{"store", true}}, hold_partial},
         true},
        {"the manifest half uploaded", "PUT", "/manifest.json.tmp.", {hold_partial}, true},
        {"the manifest moved, its answer lost",
         "MOVE",
         "/manifest.json.tmp.",
         {hold_applied},
         true},
        {"a note upload under way", "PUT", "/notes/", {stall}, false},
    };
    for (const KillPoint& point : points) {
        SCOPED_TRACE(point.name);
        peer_->reset();
        Library lib;
        lib.add(0, 2, 3000);
        lib.device.note("00000000-0000-4000-8000-100000000001", "Plain", "a plain note");
        auto dav = store();
        auto first = lib.device.push(dav);
        ASSERT_TRUE(first && first->errors.empty());
        // What the killed push has to send: two pictures (one of the size
        // of the reported fault) and a new note.
        lib.add(10, 1, 30001);
        lib.add(20, 1, 12000);
        lib.device.note("00000000-0000-4000-8000-100000000002", "New", "a new note");
        const auto notes = lib.device.value<std::int64_t>("SELECT count(*) FROM notes");

        peer_->script(json::array({{{"method", point.method},
                                    {"path", std::string(point.path) + "*"},
                                    {"answers", point.answers}}}));
        const std::size_t before = peer_->log().size();
        PushChild child(lib.device.data_dir(), peer_->url(""));
        const bool reached = test_support::wait_until([&] {
            const json log = peer_->log();
            for (std::size_t i = before; i < log.size(); ++i) {
                const json& e = log[i];
                if (e["method"] == point.method &&
                    std::string(e["target"]).starts_with(point.path) &&
                    (!point.changes_store || e.value("effect", false)))
                    return true;
            }
            return false;
        });
        ASSERT_TRUE(reached) << "the push never reached that step";
        ASSERT_TRUE(child.kill_now()) << "the push ended before it was killed";
        peer_->script(json::array());

        expect_store_sound(dav, lib.pictures);
        expect_device_sound(lib, notes);
        expect_repaired(lib, dav);
        expect_device_sound(lib, notes);
        EXPECT_EQ(temporary_files(), std::vector<std::string>{})
            << "the killed push's temporary uploads are removed";
        expect_second_device_gets_them(dav, lib.pictures);
    }
}

// Each upload is in the device's record before its first byte is sent, so
// a push killed at any point leaves no temporary upload the next one does
// not know of.
TEST_F(AttachmentPushWebDav, AnUploadIsRecordedBeforeItIsSent) {
    Library lib;
    lib.add(0, 3, 5000);
    auto dav = store();
    // The attachment uploads the store had seen as each record was written.
    std::vector<std::size_t> sent_before;
    util::set_write_fault_hook([&](const fs::path& file) {
        if (file != upload_record(lib)) return 0;
        std::size_t sent = 0;
        for (const auto& entry : peer_->log())
            if (entry["method"] == "PUT" &&
                std::string(entry["target"]).starts_with("/attachments/"))
                ++sent;
        sent_before.push_back(sent);
        return 0;
    });
    auto pushed = lib.device.push(dav);
    util::set_write_fault_hook(nullptr);
    ASSERT_TRUE(pushed) << pushed.error().display();
    EXPECT_TRUE(pushed->errors.empty());
    EXPECT_EQ(pushed->attachments_uploaded, 3u);
    EXPECT_EQ(sent_before, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_FALSE(fs::exists(upload_record(lib))) << "every upload was moved into place";
}

// The same on a local folder: a push killed halfway through writing a note
// file, an attachment or the manifest. The next push repairs the store and
// leaves none of the killed one's temporary files behind.
TEST(AttachmentPushLocal, APushKilledInEachWriteLeavesNothingHalfDoneOrLeftOver) {
    struct KillPoint {
        const char* name;
        const char* in;  // the store path whose write kills
    };
    for (const KillPoint& point : {KillPoint{"a note file half written", "notes/"},
                                   KillPoint{"an attachment half written", "attachments/"},
                                   KillPoint{"the manifest half written", "manifest.json"}}) {
        SCOPED_TRACE(point.name);
        test_support::TempDir dir;
        const fs::path root = dir.path() / "store";
        sv::LocalBackend local(root.string());
        Library lib;
        lib.add(0, 2, 3000);
        ASSERT_TRUE(lib.device.push(local).value().errors.empty());
        lib.add(10, 1, 30001);
        lib.device.note("00000000-0000-4000-8000-100000000002", "New", "a new note");
        const auto notes = lib.device.value<std::int64_t>("SELECT count(*) FROM notes");

        const std::string kill_in = (root / point.in).string();
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            util::set_write_fault_hook([&](const fs::path& file) {
                if (file.string().starts_with(kill_in)) ::kill(::getpid(), SIGKILL);
                return 0;
            });
            sv::LocalBackend killed(root.string());
            (void)push_from(lib.device.data_dir(), killed);
            _exit(3);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the push never wrote there";

        auto leftovers = [&] {
            std::vector<std::string> found;
            for (const auto& e : fs::recursive_directory_iterator(root))
                if (e.path().filename().string().starts_with(".vl-tmp-"))
                    found.push_back(e.path().lexically_relative(root).string());
            return found;
        };
        EXPECT_EQ(leftovers().size(), 1u) << "the killed write's temporary file";
        expect_store_sound(local, lib.pictures);
        expect_device_sound(lib, notes);

        sv::LocalBackend next(root.string());
        expect_repaired(lib, next);
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
        expect_device_sound(lib, notes);
        expect_second_device_gets_them(next, lib.pictures);
    }
}

// A local store whose attachment file was cut (by a copy tool, a full disk
// or the landed program) gets it again from the next push.
TEST(AttachmentPushLocal, AnAttachmentStoredCutIsUploadedAgain) {
    test_support::TempDir dir;
    sv::LocalBackend local((dir.path() / "store").string());
    Library lib;
    lib.add(0, 3, 30001);
    ASSERT_TRUE(lib.device.push(local).value().errors.empty());
    const Picture& damaged = lib.pictures[2];
    const fs::path stored =
        sv::resolve_under_root(dir.path() / "store", sv::attachment_remote_path(damaged.hash()));
    test_support::write_file(stored, "");

    {
        // What a second device saw until now.
        Device other("device-b");
        auto pulled = other.pull(local);
        ASSERT_TRUE(pulled);
        ASSERT_EQ(pulled->errors.size(), 1u);
        EXPECT_NE(pulled->errors[0].find(damaged.hash().substr(0, 8)), std::string::npos);
    }
    auto again = lib.device.push(local);
    ASSERT_TRUE(again && again->errors.empty());
    EXPECT_EQ(again->attachments_uploaded, 1u);
    EXPECT_EQ(test_support::read_file(stored), damaged.bytes);
    expect_second_device_gets_them(local, lib.pictures);
}

}  // namespace
