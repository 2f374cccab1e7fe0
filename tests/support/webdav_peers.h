// The real WebDAV servers of the tests (tests/peers/webdav_*.py): rclone,
// apache2 with mod_dav_fs and nginx with dav-ext, each started on a free
// loopback port over a folder of the test's own, stopped with the object.
// Needs VELMORA_TEST_PEERS_DIR (tests/peers) defined for the test program.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "peer_process.h"
#include "services/sync_v1/backend_webdav.h"
#include "services/sync_v1/runtime.h"
#include "services/webdav/client.h"
#include "test_support.h"

namespace test_support {

enum class WebDavServer { Rclone, Apache, Nginx };

inline const char* server_name(WebDavServer server) {
    switch (server) {
        case WebDavServer::Rclone:
            return "rclone";
        case WebDavServer::Apache:
            return "apache2";
        case WebDavServer::Nginx:
            return "nginx";
    }
    return "";
}

inline constexpr const char* kDavUser = "u";
inline constexpr const char* kDavPassword = "p";

class WebDavPeer {
  public:
    // Null, with the reason in `why`, when the server is not installed or
    // did not start.
    static std::unique_ptr<WebDavPeer> start(WebDavServer server, std::string& why) {
        if (!on_path(server_name(server))) {
            why = std::string(server_name(server)) + " is not installed (scripts/install-deps.sh)";
            return nullptr;
        }
        auto peer = std::unique_ptr<WebDavPeer>(new WebDavPeer(server));
        if (!peer->launch(why)) return nullptr;
        return peer;
    }

    WebDavServer server() const { return server_; }
    int port() const { return port_; }
    // The URL of the served folder, without a trailing "/".
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/dav"; }
    // The served folder on disk.
    const std::filesystem::path& root() const { return root_; }
    // Whether the server answers PROPFIND with Depth infinity (apache2 and
    // nginx refuse it).
    bool lists_deep() const { return server_ == WebDavServer::Rclone; }

    // A new, empty folder below the served one, as "run-N", made with MKCOL
    // (a server may cache its view of the folder: one made on disk behind
    // its back can stay unseen).
    std::string fresh_folder() {
        std::string name = "run-" + std::to_string(next_++);
        velmora::services::webdav::WebDavClient base(url(), kDavUser, kDavPassword);
        auto made = velmora::services::sync_v1::runtime().block_on<void>(base.ensure_dir(name));
        if (!made) ADD_FAILURE() << "MKCOL " << name << ": " << made.error().display();
        return name;
    }

    velmora::services::webdav::WebDavClient client_for(const std::string& folder,
                                                       const char* password = kDavPassword) const {
        return velmora::services::webdav::WebDavClient(url() + "/" + folder, kDavUser, password);
    }
    std::unique_ptr<velmora::services::sync_v1::WebDavBackend> backend_for(
        const std::string& folder) const {
        return std::make_unique<velmora::services::sync_v1::WebDavBackend>(client_for(folder));
    }

    // SIGKILL to the server itself (the script's child), as when the
    // server crashes or its machine goes away: open connections break, new
    // ones are refused. The served folder stays. False when there was no
    // server to kill.
    bool kill_server() {
        if (!process_) return false;
        const pid_t script = process_->pid();
        std::ifstream children("/proc/" + std::to_string(script) + "/task/" +
                               std::to_string(script) + "/children");
        pid_t server = 0;
        if (!(children >> server) || server <= 0) return false;
        if (::kill(server, SIGKILL) != 0) return false;
        // The script sees its server gone and ends; wait for that, so that
        // the port is free and nothing answers on it any more.
        process_.reset();
        return true;
    }
    // Starts the server again over the same folder, on a new port.
    bool restart(std::string& why) {
        process_.reset();
        return launch(why);
    }

  private:
    explicit WebDavPeer(WebDavServer server) : server_(server) {
        // The servers' workers may run as another user: they must reach it.
        std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all |
                                                      std::filesystem::perms::group_read |
                                                      std::filesystem::perms::group_exec |
                                                      std::filesystem::perms::others_read |
                                                      std::filesystem::perms::others_exec);
        root_ = dir_.path() / "root";
        std::filesystem::create_directory(root_);
    }

    bool launch(std::string& why) {
        const char* program = server_name(server_);
        std::string script = std::string(VELMORA_TEST_PEERS_DIR) + "/webdav_" +
                             (server_ == WebDavServer::Apache ? "apache" : program) + ".py";
        process_ = PeerProcess::start({"python3", "-u", script, "--root", root_.string(), "--user",
                                       kDavUser, "--pass", kDavPassword},
                                      "Serving WebDAV on");
        if (!process_) {
            why = std::string(program) + " did not start";
            return false;
        }
        port_ = process_->number_after("port");
        return true;
    }

    static bool on_path(const std::string& program) {
        const char* path = std::getenv("PATH");
        std::string dirs = path ? path : "";
        dirs += ":/usr/sbin:/sbin";
        std::size_t start = 0;
        while (start <= dirs.size()) {
            std::size_t end = dirs.find(':', start);
            if (end == std::string::npos) end = dirs.size();
            auto candidate = std::filesystem::path(dirs.substr(start, end - start)) / program;
            if (::access(candidate.c_str(), X_OK) == 0) return true;
            start = end + 1;
        }
        return false;
    }

    WebDavServer server_;
    TempDir dir_;
    std::filesystem::path root_;
    std::unique_ptr<PeerProcess> process_;
    int port_ = 0;
    std::atomic<int> next_{0};
};

// The one peer of this server in the test program, started on first use and
// stopped when the program ends; null (with the reason) when it cannot run.
inline WebDavPeer* shared_webdav_peer(WebDavServer server, std::string& why) {
    struct Started {
        std::unique_ptr<WebDavPeer> peer;
        std::string why;
    };
    static std::mutex mutex;
    // Destroyed at exit, which stops each server and removes its folders.
    static std::map<WebDavServer, Started> started;
    std::lock_guard lock(mutex);
    auto it = started.find(server);
    if (it == started.end()) {
        Started entry;
        entry.peer = WebDavPeer::start(server, entry.why);
        it = started.emplace(server, std::move(entry)).first;
    }
    why = it->second.why;
    return it->second.peer.get();
}

}  // namespace test_support
