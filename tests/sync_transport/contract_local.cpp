// The contract suite over a local folder.
#include <atomic>

#include "contract.h"
#include "services/sync_v1/backend_local.h"
#include "test_support.h"

namespace sync_transport_test {
namespace {

class LocalStore final : public StoreFactory {
  public:
    bool start(std::string&) override { return true; }
    std::unique_ptr<Backend> fresh_backend() override {
        auto root = dir_.path() / ("root-" + std::to_string(next_++));
        return std::make_unique<velmora::services::sync_v1::LocalBackend>(root.string());
    }

  private:
    test_support::TempDir dir_;
    std::atomic<int> next_{0};
};

INSTANTIATE_TEST_SUITE_P(Local, BackendContract,
                         ::testing::Values(StoreParam{
                             "local", [] { return std::make_unique<LocalStore>(); }}),
                         store_param_name);

}  // namespace
}  // namespace sync_transport_test
