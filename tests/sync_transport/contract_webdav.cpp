// The contract suite over the three real WebDAV servers.
#include "contract.h"

namespace sync_transport_test {
namespace {

using test_support::StoreKind;

INSTANTIATE_TEST_SUITE_P(WebDav, BackendContract,
                         test_support::store_params({StoreKind::Rclone, StoreKind::Apache,
                                                     StoreKind::Nginx}),
                         store_param_name);

}  // namespace
}  // namespace sync_transport_test
