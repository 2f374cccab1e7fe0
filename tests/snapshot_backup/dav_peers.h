// The two WebDAV servers of the snapshot backup tests, each serving a folder
// on disk below /dav with Basic authorization ("u" / "p"): rclone serve
// webdav (Debian) and webdav-server (npm, installed into
// tests/peers/webdav-server on first use). One of each per test program.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "peer_process.h"
#include "services/sync_v1/runtime.h"
#include "services/webdav/client.h"
#include "services/webdav/snapshot_files.h"
#include "test_support.h"
#include "webdav_peers.h"

namespace snapshot_test {

namespace fs = std::filesystem;
namespace webdav = velmora::services::webdav;

inline constexpr const char* kDavUser = test_support::kDavUser;
inline constexpr const char* kDavPassword = test_support::kDavPassword;

// One of the two WebDAV servers, serving a folder on disk below /dav.
class DavPeer {
  public:
    static std::unique_ptr<DavPeer> start(const std::string& kind, std::string& why) {
        auto peer = std::unique_ptr<DavPeer>(new DavPeer);
        if (kind == "rclone") {
            peer->rclone_ =
                test_support::WebDavPeer::start(test_support::WebDavServer::Rclone, why);
            if (!peer->rclone_) return nullptr;
            peer->url_ = peer->rclone_->url();
            peer->root_ = peer->rclone_->root();
            return peer;
        }
        const std::string folder = VELMORA_TEST_PEERS_DIR "/webdav-server";
        const std::string install = "bash " VELMORA_TEST_PEERS_DIR "/../support/npm_ci.sh " +
                                    folder + " webdav-server >/dev/null 2>&1";
        if (std::system(install.c_str()) != 0) {
            why = "webdav-server (npm) could not be installed";
            return nullptr;
        }
        peer->root_ = peer->dir_.path();
        peer->process_ = test_support::PeerProcess::start(
            {"node", folder + "/server.mjs", peer->root_.string(), kDavUser, kDavPassword},
            "Serving WebDAV on");
        if (!peer->process_) {
            why = "webdav-server did not start";
            return nullptr;
        }
        peer->url_ =
            "http://127.0.0.1:" + std::to_string(peer->process_->number_after("port")) + "/dav";
        return peer;
    }

    const std::string& url() const { return url_; }
    const fs::path& root() const { return root_; }
    // A new empty folder, made with MKCOL.
    std::string fresh_folder() {
        std::string name = "run-" + std::to_string(next_++);
        webdav::WebDavClient base(url_, kDavUser, kDavPassword);
        auto made = velmora::services::sync_v1::runtime().block_on<void>(base.ensure_dir(name));
        if (!made) ADD_FAILURE() << "MKCOL " << name << ": " << made.error().display();
        return name;
    }
    webdav::WebDavClient client_for(const std::string& folder) const {
        return webdav::WebDavClient(url_ + "/" + folder, kDavUser, kDavPassword);
    }
    // Puts a file into `folder` through WebDAV (a server may cache its view
    // of a folder: one written on disk behind its back can stay unseen).
    void put_file(const std::string& folder, const std::string& name,
                  const std::string& bytes) const {
        auto client = client_for(folder);
        velmora::services::http::HttpRequest request;
        request.method = "PUT";
        request.url = webdav::snapshot_url(client, name);
        request.headers = webdav::auth_headers(client.authorization());
        request.body = bytes;
        auto answer = client.client().block(std::move(request));
        ASSERT_TRUE(answer && answer->status < 300) << name;
    }

  private:
    DavPeer() = default;
    std::unique_ptr<test_support::WebDavPeer> rclone_;
    std::unique_ptr<test_support::PeerProcess> process_;
    test_support::TempDir dir_;
    std::string url_;
    fs::path root_;
    int next_ = 0;
};

// The server of this kind ("rclone" or "webdav-server"), started on first
// use; null, with the reason, when it cannot run here.
inline DavPeer* shared_dav_peer(const std::string& kind, std::string& why) {
    struct Slot {
        std::unique_ptr<DavPeer> peer;
        std::string why;
        bool tried = false;
    };
    static std::map<std::string, Slot> slots;
    Slot& slot = slots[kind];
    if (!slot.tried) {
        slot.tried = true;
        slot.peer = DavPeer::start(kind, slot.why);
    }
    why = slot.why;
    return slot.peer.get();
}

}  // namespace snapshot_test
