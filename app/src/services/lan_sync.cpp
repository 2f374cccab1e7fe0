/*
 * Finds the relay backend's id in the configuration and guards runs of that backend with a lease.
 * For a matching id, acquire_desktop_lease polls the lease manager until it gets the lease or the
 * wait ends. The DesktopLease it returns renews from its own thread until destroyed, then
 * releases.
 */
#include "services/lan_sync.h"

#include <charconv>
#include <condition_variable>
#include <mutex>

#include "database/app_config.h"
#include "vl_core/log.h"

namespace velmora::services::lan_sync {

namespace {

constexpr std::chrono::steady_clock::duration kRenewEvery = std::chrono::seconds(30);

}  // namespace

std::string config_string(database::DbHandle& db, std::string_view key) {
    auto value = database::app_config::get_value(db, key);
    if (!value || !*value) return {};
    return std::move(**value);
}

std::optional<std::int64_t> read_backend_id(database::DbHandle& db) {
    std::string text = config_string(db, kBackendIdKey);
    std::string_view s = text;
    // Examples: "+7" gives 7 and "-7" gives -7, while "", "+", "+-7" and "7 " give none.
    // "9223372036854775808" passes the digit check but is out of range for from_chars, so it gives
    // none too.
    std::size_t sign = (s.starts_with('+') || s.starts_with('-')) ? 1 : 0;
    std::string_view digits = s.substr(sign);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    // from_chars takes a "-" but not a "+".
    std::string_view number = s.starts_with('+') ? digits : s;
    std::int64_t id = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), id);
    if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return id;
}

DesktopLease::DesktopLease(lan_server::LeaseManager manager, std::string lease_id)
    : manager_(std::move(manager)), lease_id_(std::move(lease_id)) {
    // A run longer than the time-to-live would otherwise lose the lease to
    // the next phone that asks; renewing well inside it keeps it exclusive.
    auto every = std::min(kRenewEvery, manager_.ttl / 4);
    // The thread works on its own copies of the manager and id, not on this object's members.
    renewer_ = std::jthread([manager = manager_, id = lease_id_, every](std::stop_token stop) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        // The predicate is constantly false, so both a timeout and a stop request enter the body;
        // the check there tells them apart. A stop request wakes the wait at once, so destruction
        // need not sit out the interval.
        while (!cv.wait_for(lock, stop, every, [] { return false; })) {
            if (stop.stop_requested()) return;
            if (!lan_server::renew_lease(manager, id, false)) {
                vl_core::log::warn(lan_server::kLogTarget,
                                   "[lan-sync] 桌面端租约续期失败（已过期或被释放）");
                return;
            }
        }
    });
}

DesktopLease::~DesktopLease() {
    // The renewer is joined before the release, so no renewal can run against a lease already
    // given back.
    renewer_.request_stop();
    if (renewer_.joinable()) renewer_.join();
    lan_server::release_lease(manager_, lease_id_);
}

std::expected<std::unique_ptr<DesktopLease>, std::string> acquire_desktop_lease(
    const lan_server::LeaseManager& manager, database::DbHandle& db, std::int64_t backend_id,
    LeaseWait wait) {
    auto relay = read_backend_id(db);
    if (!relay || *relay != backend_id) return std::unique_ptr<DesktopLease>{};
    auto deadline = std::chrono::steady_clock::now() + wait.deadline;
    while (true) {
        if (auto id = lan_server::try_acquire_lease(manager, lan_server::kHolderDesktop))
            return std::make_unique<DesktopLease>(manager, std::move(*id));
        // Checked after a try, so even a zero deadline makes one attempt. The calling thread
        // sleeps between tries and may pass the deadline by about one step.
        if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(kBusyText);
        std::this_thread::sleep_for(wait.step);
    }
}

}  // namespace velmora::services::lan_sync
