// The records the LAN sync server shares: the LAN members of the application
// state (the server slot, the announcement slot, the single lease), the
// announcement of a running server, and the read-only state every route
// handler of one server generation receives.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "services/lan_server/lease.h"
#include "util/file_beneath.h"

namespace velmora::services::lan_server {

class LanServerHandle;  // server.h

// The live mDNS registration of a running server. Dropping it withdraws the
// registration and shuts the responder down, waiting for neither.
class LanAnnouncement {
  public:
    virtual ~LanAnnouncement() = default;
    // The registered service's full name ("label (ABCD0123)._vl-lan._tcp.local.").
    virtual const std::string& full_name() const = 0;
};

// Run by the lease release after a phone session that wrote.
using AfterSync = std::function<void()>;

// The LAN members of AppState, created once at set-up.
struct LanRuntime {
    // Keeps whole starts and stops apart: a start never drops a server that
    // still serves, and a second start waits for the first one's end.
    std::mutex operations;

    std::mutex server_mutex;
    std::shared_ptr<LanServerHandle> server;  // GUARDED_BY(server_mutex); running iff set

    std::mutex announcement_mutex;
    std::unique_ptr<LanAnnouncement> announcement;  // GUARDED_BY(announcement_mutex)

    LeaseManager leases;  // one slot for the process; outlives every server
};

// What every route handler of one server sees; never changed once built.
struct LanServerState {
    std::string vault_dir;  // UTF-8 path of "lan-vault"
    // The vault opened once, for reads and moves that never follow a link.
    std::shared_ptr<const util::BeneathRoot> vault_root;
    std::string staging_dir;  // where request bodies arrive (upload.h)
    std::string token;
    std::string device_name;
    LeaseManager leases;   // the runtime's own slot
    AfterSync after_sync;  // may be empty
};

}  // namespace velmora::services::lan_server
