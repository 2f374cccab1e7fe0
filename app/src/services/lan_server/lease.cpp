/*
 * Keeps the one lease in a shared slot, with each operation reading and changing it under a single
 * hold of the mutex. No timer clears an expired lease; the next acquire overwrites it.
 */
#include "services/lan_server/lease.h"

#include <algorithm>

#include "vl_core/hash.h"
#include "vl_core/log.h"

namespace velmora::services::lan_server {

namespace {

std::string new_lease_id() {
    std::string id = vl_core::new_uuid_v4();
    std::erase(id, '-');
    return id;
}

}  // namespace

std::optional<std::string> try_acquire_lease(const LeaseManager& manager, std::string_view holder) {
    std::lock_guard lock(manager.slot->mutex);
    auto now = std::chrono::steady_clock::now();
    auto& lease = manager.slot->lease;
    // With a ttl of 120 seconds, a lease taken at second 0 is live up to, but not at, second 120.
    if (lease && now < lease->expires_at) {
        vl_core::log::info(kLogTarget, "[lan-sync] 租约被 {} 持有中，拒绝 {}", lease->holder,
                           holder);
        return std::nullopt;
    }
    lease = Lease{new_lease_id(), std::string(holder), now + manager.ttl, false};
    return lease->lease_id;
}

bool renew_lease(const LeaseManager& manager, std::string_view lease_id, bool mark_used) {
    std::lock_guard lock(manager.slot->mutex);
    auto now = std::chrono::steady_clock::now();
    auto& lease = manager.slot->lease;
    if (!lease || lease->lease_id != lease_id || !(now < lease->expires_at)) return false;
    lease->expires_at = now + manager.ttl;
    // Set but never reset here, so later renewals for plain reads keep the mark.
    if (mark_used) lease->used = true;
    return true;
}

bool release_lease(const LeaseManager& manager, std::string_view lease_id) {
    std::lock_guard lock(manager.slot->mutex);
    auto& lease = manager.slot->lease;
    if (!lease || lease->lease_id != lease_id) return false;
    // Copied out first, because reset() destroys the lease that holds it.
    bool used = lease->used;
    lease.reset();
    return used;
}

}  // namespace velmora::services::lan_server
