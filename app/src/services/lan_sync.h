// The desktop's side of the LAN sync: which backend row is the relay backend
// over the folder that phones sync against, and the lease a run of that
// backend holds for its whole length so that no phone writes the folder
// meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "database/mod.h"
#include "services/lan_server/lease.h"

namespace velmora::services::lan_sync {

inline constexpr const char* kBusyText = "手机正在通过局域网同步，稍后会自动重试";
inline constexpr const char* kBackendIdKey = "lan_sync.backend_id";

// The app_config value of `key`; empty when missing or unreadable.
std::string config_string(database::DbHandle& db, std::string_view key);
// "lan_sync.backend_id" as a decimal id ([+-]digits, no spaces); none when
// empty or not a number in range.
std::optional<std::int64_t> read_backend_id(database::DbHandle& db);

// The desktop's lease for one run. It is renewed in the background every
// 30 s (a quarter of a shorter time-to-live) until dropped, so it stays
// exclusive however long the run takes; dropping it releases it.
class DesktopLease {
  public:
    DesktopLease(lan_server::LeaseManager manager, std::string lease_id);
    ~DesktopLease();
    DesktopLease(const DesktopLease&) = delete;
    DesktopLease& operator=(const DesktopLease&) = delete;

    const std::string& lease_id() const { return lease_id_; }

  private:
    lan_server::LeaseManager manager_;
    std::string lease_id_;
    std::jthread renewer_;
};

struct LeaseWait {
    std::chrono::steady_clock::duration deadline = std::chrono::seconds(30);
    std::chrono::steady_clock::duration step = std::chrono::milliseconds(500);
};

// Null when `backend_id` is not the relay backend (no lease to hold); the
// lease once taken; kBusyText when a phone kept it for the whole wait.
std::expected<std::unique_ptr<DesktopLease>, std::string> acquire_desktop_lease(
    const lan_server::LeaseManager& manager, database::DbHandle& db, std::int64_t backend_id,
    LeaseWait wait = {});

}  // namespace velmora::services::lan_sync
