// Proxy variables for one test: the program reads the environment through a
// 30-second cache, so the cache is forgotten after every change and again
// once the old values are back.
#pragma once

#include <optional>
#include <string>

#include "env_guard.h"
#include "services/http/client.h"

namespace test_support {

class ProxyEnv {
  public:
    ~ProxyEnv() {
        restore_.reset();
        velmora::services::http::process_proxy_settings().forget();
    }
    void set(const std::string& name, const std::optional<std::string>& value) {
        restore_->set(name, value);
        velmora::services::http::process_proxy_settings().forget();
    }

  private:
    std::optional<EnvGuard> restore_{std::in_place};
};

}  // namespace test_support
