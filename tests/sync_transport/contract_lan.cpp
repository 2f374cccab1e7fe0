// The contract suite over the LAN peer backend and a LAN sync server on
// loopback, a vault of its own per root.
#include "contract.h"
#include "lan_vault_peer.h"

namespace sync_transport_test {
namespace {

INSTANTIATE_TEST_SUITE_P(Lan, BackendContract,
                         ::testing::Values(test_support::StoreParam{
                             "lan_vault_peer",
                             [] { return std::make_unique<test_support::LanVaultStore>(); }}),
                         store_param_name);

}  // namespace
}  // namespace sync_transport_test
