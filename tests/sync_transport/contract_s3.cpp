// The backend contract on S3: moto's server on loopback, one bucket, a fresh
// key prefix per backend.
#include <atomic>

#include "contract.h"
#include "s3_peers.h"

namespace sync_transport_test {
namespace {

class MotoStore : public StoreFactory {
  public:
    bool start(std::string& why) override {
        const auto* moto = moto_server(why);
        if (moto == nullptr) return false;
        endpoint_ = endpoint_of(*moto);
        return true;
    }

    std::unique_ptr<Backend> fresh_backend() override {
        static std::atomic<int> next{0};
        return open_s3(endpoint_, "vlb", "contract/" + std::to_string(next++));
    }

    bool lists_root_files() const override { return false; }

  private:
    std::string endpoint_;
};

INSTANTIATE_TEST_SUITE_P(S3, BackendContract,
                         ::testing::Values(StoreParam{
                             "moto", [] { return std::make_unique<MotoStore>(); }}),
                         store_param_name);

}  // namespace
}  // namespace sync_transport_test
