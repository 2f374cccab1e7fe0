// The backend contract on S3: moto's server on loopback, one bucket, a fresh
// key prefix per backend.
#include "contract.h"

namespace sync_transport_test {
namespace {

INSTANTIATE_TEST_SUITE_P(S3, BackendContract,
                         test_support::store_params({test_support::StoreKind::Moto}),
                         store_param_name);

}  // namespace
}  // namespace sync_transport_test
