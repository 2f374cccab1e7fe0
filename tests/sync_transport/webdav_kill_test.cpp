// A writer killed with SIGKILL in the middle of write_manifest leaves the
// old or the new manifest.json on each WebDAV server, never a part of one.
//
// The writer is this test program started again to run only the test
// WebDavManifestKillWriter.WritesUntilKilled, with VL_WEBDAV_KILL_URL in its
// environment: it writes manifests in a loop, printing "wrote N" after each.
// Without that variable the writer test skips at once.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "missing_peer.h"
#include "services/sync_v1/backend_webdav.h"
#include "services/sync_v1/manifest.h"
#include "test_support.h"
#include "webdav_peers.h"

extern char** environ;

namespace sync_transport_test {

using test_support::kDavPassword;
using test_support::kDavUser;
using test_support::server_name;
using test_support::shared_webdav_peer;
using test_support::WebDavPeer;
using test_support::WebDavServer;
namespace webdav = velmora::services::webdav;
namespace {

using velmora::services::sync_v1::SyncManifestV1;
using velmora::services::sync_v1::WebDavBackend;
namespace manifest = velmora::services::sync_v1::manifest;

constexpr const char* kWriterUrl = "VL_WEBDAV_KILL_URL";

// Large enough (about 600 KB) that a kill often lands inside its upload.
SyncManifestV1 generation(int n) {
    SyncManifestV1 m;
    m.app_version = "1.0.0";
    m.device = fmt::format("gen-{}", n);
    m.generated_at = "2026-03-01 08:30:00";
    for (int i = 0; i < 2500; ++i) {
        manifest::ManifestEntry e;
        e.stable_id = fmt::format("note-{}-{}", n, i);
        e.title = fmt::format("笔记 {} 的标题", i);
        e.content_hash = fmt::format("{:064x}", i);
        e.updated_at = "2026-03-01 08:00:00";
        e.remote_path = fmt::format("notes/note-{}.md", i);
        m.entries.push_back(std::move(e));
    }
    return m;
}

TEST(WebDavManifestKillWriter, WritesUntilKilled) {
    const char* url = std::getenv(kWriterUrl);
    if (!url) GTEST_SKIP() << "runs only as the writer of WebDavManifestKill";
    WebDavBackend backend(webdav::WebDavClient(url, kDavUser, kDavPassword));
    for (int n = 1;; ++n) {
        auto written = backend.write_manifest(generation(n));
        std::string line = written ? fmt::format("wrote {}\n", n)
                                   : fmt::format("failed {}\n", written.error().display());
        if (::write(STDOUT_FILENO, line.data(), line.size()) < 0 || !written) _exit(2);
    }
}

// The writer as a child process, its standard output readable line by line.
class Writer {
  public:
    explicit Writer(const std::string& url) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        std::string variable = std::string(kWriterUrl) + "=" + url;
        std::vector<char*> env;
        for (char** e = environ; *e; ++e) env.push_back(*e);
        env.push_back(variable.data());
        env.push_back(nullptr);
        char self[] = "/proc/self/exe";
        char filter[] = "--gtest_filter=WebDavManifestKillWriter.WritesUntilKilled";
        char* argv[] = {self, filter, nullptr};
        pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            dup2(out[1], STDOUT_FILENO);
            int null = open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, STDERR_FILENO);
            execve(self, argv, env.data());
            _exit(127);
        }
        close(out[1]);
        stdout_ = out[0];
    }
    ~Writer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (stdout_ >= 0) close(stdout_);
    }

    // The number of the last "wrote N" line once N reaches `at_least`; -1
    // when the writer failed or ended first.
    int wait_for_generation(int at_least) {
        auto deadline = std::chrono::steady_clock::now() + test_support::kEventDeadline;
        int& last = last_;
        while (last < at_least) {
            std::size_t newline;
            while ((newline = buffer_.find('\n')) != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                if (line.starts_with("failed ")) {
                    failure_ = line;
                    return -1;
                }
                if (line.starts_with("wrote ")) last = std::atoi(line.c_str() + 6);
            }
            if (last >= at_least) break;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{stdout_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return -1;
            char chunk[256];
            ssize_t n = read(stdout_, chunk, sizeof chunk);
            if (n <= 0) return -1;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
        return last;
    }

    // Kills the writer now; the generations it reported up to then.
    int kill_now() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        char chunk[256];
        ssize_t n;
        while ((n = read(stdout_, chunk, sizeof chunk)) > 0)
            buffer_.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t pos = 0; (pos = buffer_.find("wrote ", pos)) != std::string::npos;
             pos += 6)
            last_ = std::max(last_, std::atoi(buffer_.c_str() + pos + 6));
        return last_;
    }

    const std::string& failure() const { return failure_; }

  private:
    pid_t pid_ = -1;
    int stdout_ = -1;
    std::string buffer_;
    std::string failure_;
    int last_ = 0;
};

class WebDavManifestKill : public ::testing::TestWithParam<WebDavServer> {};

TEST_P(WebDavManifestKill, OldOrNewManifestNeverAPart) {
    std::string why;
    WebDavPeer* peer = shared_webdav_peer(GetParam(), why);
    if (!peer) VL_PEER_MISSING(why);
    const std::string folder = peer->fresh_folder();
    auto reader = peer->backend_for(folder);

    // The kill lands at different points of the next write: its PUT, its
    // MOVE, or between the two.
    for (int delay_ms : {0, 1, 3, 6, 10, 15, 25}) {
        Writer writer(peer->url() + "/" + folder);
        int reached = writer.wait_for_generation(2);
        ASSERT_GT(reached, 0) << "the writer did not write: " << writer.failure();
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        int reported = writer.kill_now();

        auto read = reader->read_manifest();
        ASSERT_TRUE(read.has_value())
            << "after a kill " << delay_ms << " ms into a write: " << read.error().display();
        ASSERT_TRUE(read->has_value());
        // The writer reported `reported` generations; the one after it may
        // have landed before the kill, nothing else may be there.
        int found = std::atoi((*read)->device.c_str() + 4);
        EXPECT_TRUE(found == reported || found == reported + 1)
            << "found generation " << found << ", writer reported " << reported;
        EXPECT_EQ(**read, generation(found));
    }
}

INSTANTIATE_TEST_SUITE_P(WebDav, WebDavManifestKill,
                         ::testing::Values(WebDavServer::Rclone, WebDavServer::Apache,
                                           WebDavServer::Nginx),
                         [](const auto& info) { return std::string(server_name(info.param)); });

}  // namespace
}  // namespace sync_transport_test
