// Unsealing a stored secret where a failure must not stop the caller: the
// key then counts as not configured and the user is told in the log why.
#include "crypto/crypto.h"
#include "vl_core/log.h"

namespace velmora::crypto {

std::optional<std::string> decrypt_secret_or_warn(std::string_view stored, std::string_view label) {
    auto plain = decrypt_secret_if_encrypted(stored);
    if (!plain) {
        vl_core::log::warn(
            "velmora_lib::crypto",
            "[crypto] {} 的密钥解密失败（通常是换了机器 / 改了主机名），已降级为未配置，"
            "请重新填写: {}",
            label, plain.error().display());
        return std::nullopt;
    }
    if (plain->empty()) return std::nullopt;
    return std::move(*plain);
}

}  // namespace velmora::crypto
