// The signature check of a package file and updater_install, which checks
// the ready package once more and hands it to the update facility.
#include <fmt/format.h>
#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "services/updater_download/minisign.h"
#include "services/updater_download/state_write.h"
#include "services/updater_download/updater.h"
#include "vl_core/log.h"

namespace velmora::services::updater_download {

namespace fs = std::filesystem;

namespace {

// Checks a package file against its minisign signature and installs the ready package. Both
// verify_package and install go through verify_file, which parses key and signature first and then
// reads the file in the form the signature calls for. install holds op_lock from start to end but
// state_lock only while it copies out the descriptor and the path. It moves the phase from Ready
// to Installing, and each failure after that puts it back to Ready with an error text.
struct FileCloser {
    // unique_ptr skips its deleter for a null pointer, so a failed fopen never reaches fclose.
    void operator()(std::FILE* f) const { std::fclose(f); }
};

std::string read_failure() {
    return fmt::format("读取更新包失败：{}", std::strerror(errno));
}

// The file checked against the signature: hashed piece by piece for the
// prehashed form, read whole for the legacy one (which signs the bytes).
std::expected<void, std::string> verify_file(const fs::path& package, std::string_view signature,
                                             std::string_view pubkey) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(package.c_str(), "rb"));
    if (!file) return std::unexpected(read_failure());
    // Parsing comes before reading, so a malformed key or signature fails without a pass over the
    // file. It also initialises libsodium for the hashing below.
    auto check = prepare_signature_check(signature, pubkey);
    if (!check) return std::unexpected(check.error());
    std::vector<std::uint8_t> buffer(1 << 20);
    if (check->signature.prehashed) {
        crypto_generichash_state state;
        // The output length given here must equal the one passed to crypto_generichash_final, 64
        // bytes in both places.
        crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
        // A 2.5 MiB file arrives as 1 MiB, 1 MiB and 0.5 MiB, then fread returns 0. Zero means
        // either end of file or an error, hence the ferror test after the loop.
        while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get()))
            crypto_generichash_update(&state, buffer.data(), n);
        if (std::ferror(file.get())) return std::unexpected(read_failure());
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash_final(&state, hash.data(), hash.size());
        return finish_signature_check(*check, hash);
    }
    // The Ed25519 check takes its message as one contiguous block, so the legacy form needs memory
    // for the entire package.
    std::vector<std::uint8_t> whole;
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get()))
        whole.insert(whole.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    if (std::ferror(file.get())) return std::unexpected(read_failure());
    return finish_signature_check(*check, whole);
}

}  // namespace

std::expected<std::string, std::string> updater_pubkey(const UpdaterState& state) {
    if (!state.config.pubkey) return std::unexpected(std::string("配置里缺少更新签名公钥"));
    return *state.config.pubkey;
}

std::expected<void, std::string> verify_package(const UpdaterState& state, const fs::path& package,
                                                std::string_view signature) {
    auto key = updater_pubkey(state);
    if (!key) return std::unexpected(key.error());
    try {
        return verify_file(package, signature, *key);
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("校验任务异常：{}", e.what()));
    }
}

std::expected<void, std::string> install(const Updater& updater) {
    UpdaterState& s = *updater.state;
    std::lock_guard op(s.op_lock);
    std::shared_ptr<const UpdateDescriptor> update;
    fs::path package;
    {
        // This lock ends with the block, so snapshot() callers don't wait for hashing and
        // installing. The shared_ptr copy keeps the descriptor alive without it.
        std::lock_guard lock(s.state_lock);
        if (s.snap.phase != Phase::Ready) return std::unexpected(std::string("更新包还没下载完成"));
        if (!s.update || !s.package_path)
            return std::unexpected(std::string("找不到已下载的更新包，请重新检查更新"));
        update = s.update;
        package = *s.package_path;
    }
    write_state(updater, std::nullopt, [](UpdaterState& st) {
        st.snap.phase = Phase::Installing;
        st.snap.error.reset();
    });
    // One text goes to the log, the snapshot and the caller. With the phase back at Ready, install
    // can be called again without a new download.
    auto fail = [&](std::string text) -> std::expected<void, std::string> {
        vl_core::log::warn(kLogTarget, "[updater] 安装失败：{}", text);
        write_state(updater, std::nullopt, [&](UpdaterState& st) {
            st.snap.phase = Phase::Ready;
            st.snap.error = text;
        });
        return std::unexpected(text);
    };
    auto key = updater_pubkey(s);
    if (!key) return fail(key.error());
    try {
        auto valid = verify_file(package, update->signature, *key);
        if (!valid) return fail(valid.error());
        if (!s.config.facility) return fail("安装失败：没有可用的安装组件");
        auto installed = s.config.facility->install(*update, package);
        if (!installed) return fail(fmt::format("安装失败：{}", installed.error()));
    } catch (const std::exception& e) {
        return fail(fmt::format("安装任务异常：{}", e.what()));
    }
    // Success leaves the phase at Installing; nothing here resets it.
    return {};
}

}  // namespace velmora::services::updater_download
