// The contract suite over the LAN peer backend: against the program's own
// LAN sync server and against the small test server of tests/peers, a vault
// of its own per root.
#include "contract.h"
#include "lan_vault_peer.h"

namespace sync_transport_test {
namespace {

test_support::StoreParam vault_peer() {
    return {"lan_vault_peer", [] { return std::make_unique<test_support::LanVaultStore>(); }};
}

INSTANTIATE_TEST_SUITE_P(
    Lan, BackendContract,
    ::testing::Values(test_support::store_param(test_support::StoreKind::LanServer), vault_peer()),
    store_param_name);

}  // namespace
}  // namespace sync_transport_test
