// The real sync stores of the tests, one interface for all: a local folder,
// the WebDAV servers (rclone, apache2, nginx), S3 (moto) and the program's
// own LAN sync server. A test picks a
// store by a StoreParam (value-parameterised suites run one body on each),
// gets fresh roots from it, and opens them through the program's own
// open_backend, as a run of a backend row does:
//
//   class MyTest : public test_support::StoreTest {};
//   TEST_P(MyTest, Works) {
//       auto root = factory().fresh_root();     // a row's kind and config
//       auto backend = test_support::open_store(root);
//   }
//   INSTANTIATE_TEST_SUITE_P(Stores, MyTest, test_support::store_params({...}),
//                            test_support::store_param_name);
//
// A store that cannot start here fails each of its tests with the reason:
// the stores come with the build's packages, so a missing one is a broken
// set-up, not a pass. Needs VELMORA_TEST_PEERS_DIR for the test program.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/sync_v1_backends.h"
#include "moto_peer.h"
#include "services/lan_server/server.h"
#include "services/lan_sync_identity.h"
#include "services/sync_v1/backend.h"
#include "services/sync_v1/backend_open.h"
#include "test_support.h"
#include "webdav_peers.h"

namespace test_support {

// A root (folder, WebDAV folder, key prefix) of a store, as a backend row
// names it: its kind and its configuration with the secrets in the clear.
struct StoreRoot {
    velmora::database::sync_v1::BackendKind kind;
    nlohmann::json config;

    std::string config_json() const { return config.dump(); }
};

// The transport of a root, through decode_backend_config and open_backend;
// throws (failing the test) when it does not open.
inline std::unique_ptr<velmora::services::sync_v1::Backend> open_store(const StoreRoot& root) {
    auto config = velmora::database::sync_v1::decode_backend_config(root.kind, root.config_json());
    if (!config) throw std::runtime_error("store config: " + config.error().display());
    auto backend = velmora::services::sync_v1::backend::open_backend(*config);
    if (!backend) throw std::runtime_error("open_backend: " + backend.error().display());
    return std::move(*backend);
}

// Starts a store once (a peer process on a free port, a folder), hands out
// fresh, empty roots and stops the store with the object.
class StoreFactory {
  public:
    virtual ~StoreFactory() = default;
    // Starts the store; false (with a reason in `why`) when it cannot run.
    virtual bool start(std::string& why) = 0;
    // A root no other backend has used.
    virtual StoreRoot fresh_root() = 0;
    // A backend over a fresh root.
    std::unique_ptr<velmora::services::sync_v1::Backend> fresh_backend() {
        return open_store(fresh_root());
    }
    // Whether list_root_files answers a list (S3 cannot tell).
    virtual bool lists_root_files() const { return true; }
    // Whether list_attachments lists what is stored: a WebDAV server that
    // refuses a listing of infinite depth answers an empty list instead.
    virtual bool lists_attachments() const { return true; }
    // The folder on disk that holds a root's files, for a test to place
    // there what no transport would write (a sparse file); none for a store
    // that keeps them elsewhere.
    virtual std::optional<std::filesystem::path> folder_on_disk(const StoreRoot&) const {
        return std::nullopt;
    }
};

class LocalStore final : public StoreFactory {
  public:
    bool start(std::string&) override { return true; }
    StoreRoot fresh_root() override {
        auto root = dir_.path() / ("root-" + std::to_string(next_++));
        return {velmora::database::sync_v1::BackendKind::Local, {{"path", root.string()}}};
    }
    std::optional<std::filesystem::path> folder_on_disk(const StoreRoot& root) const override {
        return root.config["path"].get<std::string>();
    }

  private:
    TempDir dir_;
    std::atomic<int> next_{0};
};

class WebDavStore final : public StoreFactory {
  public:
    explicit WebDavStore(WebDavServer server) : server_(server) {}
    bool start(std::string& why) override {
        peer_ = shared_webdav_peer(server_, why);
        return peer_ != nullptr;
    }
    StoreRoot fresh_root() override {
        return {velmora::database::sync_v1::BackendKind::Webdav,
                {{"url", peer_->url() + "/" + peer_->fresh_folder()},
                 {"username", kDavUser},
                 {"password", kDavPassword}}};
    }
    bool lists_attachments() const override { return peer_->lists_deep(); }
    std::optional<std::filesystem::path> folder_on_disk(const StoreRoot& root) const override {
        const std::string url = root.config["url"].get<std::string>();
        return peer_->root() / url.substr(peer_->url().size() + 1);
    }

  private:
    WebDavServer server_;
    WebDavPeer* peer_ = nullptr;
};

// One bucket of moto's server, a fresh key prefix per root.
class MotoStore final : public StoreFactory {
  public:
    bool start(std::string& why) override {
        const auto* moto = moto_server(why);
        if (moto == nullptr) return false;
        endpoint_ = endpoint_of(*moto);
        return true;
    }
    StoreRoot fresh_root() override {
        static std::atomic<int> next{0};
        return {velmora::database::sync_v1::BackendKind::S3,
                {{"endpoint", endpoint_},
                 {"region", "us-east-1"},
                 {"bucket", kMotoBucket},
                 {"accessKey", "AKIDTEST"},
                 {"secretKey", "test-secret"},
                 {"prefix", "root-" + std::to_string(next++)}}};
    }
    bool lists_root_files() const override { return false; }

  private:
    std::string endpoint_;
};

// The program's LAN sync server on 127.0.0.1, reached by the LAN peer
// backend as a second desktop reaches it: one server (its own vault folder,
// port, token and lease slot) per root, all with one certificate.
class LanServerStore final : public StoreFactory {
  public:
    bool start(std::string& why) override {
        auto cert = velmora::services::lan_sync::generate_lan_cert();
        if (!cert) {
            why = cert.error().display();
            return false;
        }
        cert_der_.assign(cert->cert_der.begin(), cert->cert_der.end());
        key_der_.assign(cert->key_der.begin(), cert->key_der.end());
        fingerprint_ = velmora::services::lan_sync::cert_fingerprint(cert->cert_der);
        return true;
    }
    StoreRoot fresh_root() override {
        namespace lan = velmora::services::lan_server;
        lan::LaunchConfig config;
        config.vault_dir = (dir_.path() / ("vault-" + std::to_string(servers_.size()))).string();
        config.cert_der = cert_der_;
        config.key_der = key_der_;
        config.port = 0;
        config.token = velmora::services::lan_sync::fingerprint_digits(fingerprint_) +
                       std::to_string(servers_.size());
        config.device_name = "测试电脑";
        config.io_threads = 1;
        auto launched = lan::launch(config, leases_.emplace_back());
        if (!launched) throw std::runtime_error("LAN server: " + launched.error().display());
        servers_.push_back(*launched);
        vaults_[(*launched)->port()] = config.vault_dir;
        return {velmora::database::sync_v1::BackendKind::Lan,
                {{"hosts", nlohmann::json::array({"127.0.0.1"})},
                 {"port", (*launched)->port()},
                 {"fp", fingerprint_},
                 {"token", config.token}}};
    }

  private:
    TempDir dir_;
    std::string cert_der_, key_der_, fingerprint_;
    std::deque<velmora::services::lan_server::LeaseManager> leases_;
    std::vector<std::shared_ptr<velmora::services::lan_server::LanServerHandle>> servers_;
    std::map<int, std::string> vaults_;  // by port

  public:
    std::optional<std::filesystem::path> folder_on_disk(const StoreRoot& root) const override {
        auto it = vaults_.find(root.config["port"].get<int>());
        if (it == vaults_.end()) return std::nullopt;
        return it->second;
    }
};

struct StoreParam {
    std::string name;  // letters, digits and "_" (a test name part)
    std::function<std::unique_ptr<StoreFactory>()> make;
};

// Test listings show the store by its name, not the record's bytes.
inline void PrintTo(const StoreParam& param, std::ostream* out) {
    *out << param.name;
}

inline std::string store_param_name(const ::testing::TestParamInfo<StoreParam>& info) {
    return info.param.name;
}

enum class StoreKind { Local, Rclone, Apache, Nginx, Moto, LanServer };

inline StoreParam store_param(StoreKind kind) {
    auto dav = [](WebDavServer server) {
        return StoreParam{server_name(server),
                          [server] { return std::make_unique<WebDavStore>(server); }};
    };
    switch (kind) {
        case StoreKind::Local:
            return {"local", [] { return std::make_unique<LocalStore>(); }};
        case StoreKind::Rclone:
            return dav(WebDavServer::Rclone);
        case StoreKind::Apache:
            return dav(WebDavServer::Apache);
        case StoreKind::Nginx:
            return dav(WebDavServer::Nginx);
        case StoreKind::Moto:
            return {"moto", [] { return std::make_unique<MotoStore>(); }};
        case StoreKind::LanServer:
            return {"lan_server", [] { return std::make_unique<LanServerStore>(); }};
    }
    return {};
}

// The generator of a suite over these stores.
inline auto store_params(std::initializer_list<StoreKind> kinds) {
    std::vector<StoreParam> params;
    for (auto kind : kinds) params.push_back(store_param(kind));
    return ::testing::ValuesIn(params);
}

// The stores that any number of writers share at once (the LAN server lets
// one backend hold its lease at a time, so suites that keep a writer of
// their own beside the engine's leave it out).
inline constexpr std::initializer_list<StoreKind> kAllStores = {
    StoreKind::Local, StoreKind::Rclone, StoreKind::Apache, StoreKind::Nginx, StoreKind::Moto};

// The store of a parameter, started on first use and shared by all tests of
// that store in this program (stopped when it ends); null, with the reason
// in `why`, when it cannot start.
inline StoreFactory* started_store(const StoreParam& param, std::string& why) {
    struct Started {
        std::unique_ptr<StoreFactory> factory;
        bool ok = false;
        std::string why;
    };
    static std::mutex mutex;
    // Left to the end of the program: the stores stop when it exits (their
    // peers are bound to it).
    static auto* all = new std::map<std::string, Started>();
    std::lock_guard lock(mutex);
    auto it = all->find(param.name);
    if (it == all->end()) {
        Started started;
        started.factory = param.make();
        started.ok = started.factory->start(started.why);
        it = all->emplace(param.name, std::move(started)).first;
    }
    why = it->second.why;
    return it->second.ok ? it->second.factory.get() : nullptr;
}

// The base of a suite over stores: SetUp fails the test when its store
// cannot run here.
class StoreTest : public ::testing::TestWithParam<StoreParam> {
  protected:
    void SetUp() override {
        std::string why;
        factory_ = started_store(GetParam(), why);
        if (factory_ == nullptr) FAIL() << GetParam().name << " cannot run here: " << why;
    }
    StoreFactory& factory() { return *factory_; }
    const std::string& store_name() const { return GetParam().name; }

  private:
    StoreFactory* factory_ = nullptr;
};

}  // namespace test_support
