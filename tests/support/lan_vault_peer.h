// The small LAN sync server of tests/peers/lan_vault_peer.py: the desktop's
// LAN API over TLS with a certificate of its own, one vault per bearer
// token, and files beside each vault that record the requests and steer the
// answers. LanVaultStore puts it behind the StoreFactory interface, one vault
// per fresh root. Needs VELMORA_TEST_PEERS_DIR for the test program.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "peer_process.h"
#include "store_factory.h"
#include "test_support.h"
#include "vl_core/hash.h"

namespace test_support {

class LanVaultPeer {
  public:
    // Null when the peer did not start (python3 and openssl are needed).
    static std::unique_ptr<LanVaultPeer> start() {
        auto peer = std::unique_ptr<LanVaultPeer>(new LanVaultPeer());
        peer->process_ =
            PeerProcess::start({"python3", "-u", VELMORA_TEST_PEERS_DIR "/lan_vault_peer.py",
                                "--root", peer->dir_.path().string()},
                               "LAN vault peer on", std::chrono::seconds(60));
        if (!peer->process_) return nullptr;
        const std::string& line = peer->process_->ready_line();
        peer->port_ = peer->process_->number_after("port");
        peer->fingerprint_ = line.substr(line.find(" fp ") + 4);
        return peer;
    }

    int port() const { return port_; }
    const std::string& fingerprint() const { return fingerprint_; }

    // A new vault and the token that opens it.
    std::string new_vault() {
        std::string token = vl_core::sha256_hex(vl_core::new_uuid_v4());
        std::filesystem::create_directories(vault(token));
        return token;
    }
    std::filesystem::path vault(const std::string& token) const {
        return dir_.path() / "vaults" / token;
    }

    // The requests of a vault so far: "METHOD TARGET lease=<id or ->".
    std::vector<std::string> requests(const std::string& token) const {
        std::vector<std::string> lines;
        std::ifstream in(vault(token).string() + ".log");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // POST /lease answers 409 for this long from now.
    void make_busy(const std::string& token, std::chrono::milliseconds length) const {
        auto until = std::chrono::duration<double>(
            std::chrono::system_clock::now().time_since_epoch() + length);
        std::ofstream(vault(token).string() + ".busy") << std::fixed << until.count();
    }
    // Fixed answers: {"method", "path" (below the prefix), "status", "body" or "body_hex"}.
    void set_overrides(const std::string& token, const nlohmann::json& answers) const {
        std::ofstream(vault(token).string() + ".overrides.json") << answers.dump();
    }

    // A backend row's configuration for a vault.
    nlohmann::json config(const std::string& token) const {
        return {{"hosts", nlohmann::json::array({"127.0.0.1"})},
                {"port", port_},
                {"fp", fingerprint_},
                {"token", token}};
    }

  private:
    LanVaultPeer() = default;

    TempDir dir_;
    std::unique_ptr<PeerProcess> process_;
    int port_ = 0;
    std::string fingerprint_;
};

// The contract suite's store over the peer: a vault per fresh root.
class LanVaultStore final : public StoreFactory {
  public:
    bool start(std::string& why) override {
        peer_ = LanVaultPeer::start();
        if (!peer_) why = "tests/peers/lan_vault_peer.py did not start (python3, openssl)";
        return peer_ != nullptr;
    }
    StoreRoot fresh_root() override {
        return {velmora::database::sync_v1::BackendKind::Lan, peer_->config(peer_->new_vault())};
    }

  private:
    std::unique_ptr<LanVaultPeer> peer_;
};

}  // namespace test_support
