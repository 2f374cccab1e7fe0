// The backend contract: one parameterised suite that every store passes
// (a local folder, each WebDAV server, S3, the LAN server). A store is
// given by a StoreFactory; each store's file instantiates the suite with
// its own factories:
//
//   INSTANTIATE_TEST_SUITE_P(Rclone, BackendContract,
//                            ::testing::Values(StoreParam{"rclone", make_rclone_store}),
//                            store_param_name);
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "services/sync_v1/backend.h"

namespace sync_transport_test {

using velmora::services::sync_v1::Backend;

// Starts a store once (a peer process on a free port, a folder), hands out
// backends over fresh, empty roots and stops the store with the object.
class StoreFactory {
  public:
    virtual ~StoreFactory() = default;
    // Starts the store; false (with a reason in `why`) when it cannot run
    // here: the suite then skips this store's tests, naming the reason.
    virtual bool start(std::string& why) = 0;
    // A backend over a root (folder, prefix) no other backend has used.
    virtual std::unique_ptr<Backend> fresh_backend() = 0;
    // Whether list_root_files answers a list (S3 cannot tell).
    virtual bool lists_root_files() const { return true; }
    // Whether list_attachments lists what is stored: a WebDAV server that
    // refuses a listing of infinite depth answers an empty list instead.
    virtual bool lists_attachments() const { return true; }
};

struct StoreParam {
    std::string name;  // letters, digits and "_" (a test name part)
    std::function<std::unique_ptr<StoreFactory>()> make;
};

// Test listings show the store by its name, not the record's bytes.
inline void PrintTo(const StoreParam& param, std::ostream* out) { *out << param.name; }

inline std::string store_param_name(const ::testing::TestParamInfo<StoreParam>& info) {
    return info.param.name;
}

// The store of the current parameter, started on first use and shared by
// all tests of that store in this program; stopped when the program ends.
StoreFactory& store_for(const StoreParam& param);

class BackendContract : public ::testing::TestWithParam<StoreParam> {
  protected:
    void SetUp() override;
    // A backend over a fresh root of the current store.
    std::unique_ptr<Backend> fresh() { return factory_->fresh_backend(); }
    StoreFactory& store() { return *factory_; }

  private:
    StoreFactory* factory_ = nullptr;
};

// A valid attachment hash made from a small number.
std::string test_hash(int n);

}  // namespace sync_transport_test
