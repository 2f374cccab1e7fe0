// The single sync lease of the LAN server: one writer of the "lan-vault"
// folder at a time, a paired phone ("lan-client") or the desktop's own sync
// run of the relay backend ("desktop"). One slot for the whole process; it
// outlives every start and stop of the server. Liveness is decided on the
// monotonic clock alone.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::services::lan_server {

inline constexpr const char* kLogTarget = "velmora_lib::services::lan_server";
inline constexpr std::chrono::seconds kLeaseTtl{120};
inline constexpr const char* kHolderPhone = "lan-client";
inline constexpr const char* kHolderDesktop = "desktop";

struct Lease {
    std::string lease_id;  // 32 lower-case hex digits (a version-4 UUID)
    std::string holder;
    std::chrono::steady_clock::time_point expires_at;
    bool used = false;  // a write passed under it; never cleared
};

// The lease slot behind its lock, held only for one compare-and-update.
struct LeaseSlot {
    std::mutex mutex;
    std::optional<Lease> lease;  // GUARDED_BY(mutex)
};

// Copies share the slot.
struct LeaseManager {
    std::shared_ptr<LeaseSlot> slot = std::make_shared<LeaseSlot>();
    std::chrono::steady_clock::duration ttl = kLeaseTtl;
};

// The LAN members of the application state; the server slots join it with
// the server itself.
struct LanRuntime {
    LeaseManager leases;
};

// A new lease for `holder` when no live lease exists (of any holder); none
// otherwise.
std::optional<std::string> try_acquire_lease(const LeaseManager& manager, std::string_view holder);
// True when `lease_id` names the live lease, which then lives another ttl
// (and is marked used when asked). An expired lease cannot be renewed.
bool renew_lease(const LeaseManager& manager, std::string_view lease_id, bool mark_used);
// Takes the lease named `lease_id` out of the slot (expired or not); true
// when it was marked used.
bool release_lease(const LeaseManager& manager, std::string_view lease_id);

}  // namespace velmora::services::lan_server
