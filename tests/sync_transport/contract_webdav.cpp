// The contract suite over the three real WebDAV servers.
#include "contract.h"
#include "webdav_peers.h"

namespace sync_transport_test {
namespace {

class WebDavStore final : public StoreFactory {
  public:
    explicit WebDavStore(WebDavServer server) : server_(server) {}

    bool start(std::string& why) override {
        peer_ = shared_webdav_peer(server_, why);
        return peer_ != nullptr;
    }
    std::unique_ptr<Backend> fresh_backend() override {
        return peer_->backend_for(peer_->fresh_folder());
    }
    bool lists_attachments() const override { return peer_->lists_deep(); }

  private:
    WebDavServer server_;
    WebDavPeer* peer_ = nullptr;
};

StoreParam store(WebDavServer server) {
    return {server_name(server), [server] { return std::make_unique<WebDavStore>(server); }};
}

INSTANTIATE_TEST_SUITE_P(WebDav, BackendContract,
                         ::testing::Values(store(WebDavServer::Rclone), store(WebDavServer::Apache),
                                           store(WebDavServer::Nginx)),
                         store_param_name);

}  // namespace
}  // namespace sync_transport_test
