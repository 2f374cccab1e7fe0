// The WebDAV peers shared by the tests of this program.
#include "webdav_peers.h"

#include <map>
#include <mutex>

namespace sync_transport_test {

WebDavPeer* shared_webdav_peer(WebDavServer server, std::string& why) {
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

}  // namespace sync_transport_test
