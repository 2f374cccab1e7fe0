// The backend contract: one parameterised suite that every store passes
// (a local folder, each WebDAV server, S3, the LAN server). A store is
// given by a StoreFactory (tests/support/store_factory.h); each store's file
// instantiates the suite with its own stores:
//
//   INSTANTIATE_TEST_SUITE_P(WebDav, BackendContract,
//                            test_support::store_params({test_support::StoreKind::Rclone}),
//                            store_param_name);
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "services/sync_v1/backend.h"
#include "store_factory.h"

namespace sync_transport_test {

using test_support::store_param_name;
using test_support::StoreFactory;
using test_support::StoreParam;
using velmora::services::sync_v1::Backend;

class BackendContract : public test_support::StoreTest {
  protected:
    // A backend over a fresh root of the current store.
    std::unique_ptr<Backend> fresh() { return factory().fresh_backend(); }
    StoreFactory& store() { return factory(); }
};

// A valid attachment hash made from a small number.
std::string test_hash(int n);

// The text of a manifest with this many (empty) attachment and folder records.
std::string manifest_of_records(std::size_t attachments, std::size_t folders);

}  // namespace sync_transport_test
