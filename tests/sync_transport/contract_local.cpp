// The contract suite over a local folder.
#include "contract.h"

namespace sync_transport_test {
namespace {

INSTANTIATE_TEST_SUITE_P(Local, BackendContract,
                         test_support::store_params({test_support::StoreKind::Local}),
                         store_param_name);

}  // namespace
}  // namespace sync_transport_test
