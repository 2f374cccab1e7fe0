// Tests of the media commands: the program's own command table over an
// application state on a fresh database file in a temporary data folder, a
// vault key the test puts into the slot or takes out, and a clipboard that
// records the images put on it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/vault.h"
#include "state/image_clipboard.h"
#include "state_fixture.h"
#include "test_support.h"

namespace media_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Eight bytes of PNG signature and a header: enough for every check that
// reads the kind from the bytes.
inline const std::string kPng =
    std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR", 8) + std::string(17, '\x01');

inline std::string base64(std::string_view bytes) {
    return velmora::crypto::base64_encode(
        {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

class RecordingClipboard : public velmora::state::ImageClipboard {
  public:
    std::expected<void, std::string> put_image(std::span<const std::uint8_t> encoded) override {
        std::lock_guard lock(mutex_);
        if (refusal_) return std::unexpected(*refusal_);
        images_.emplace_back(encoded.begin(), encoded.end());
        return {};
    }
    std::vector<std::string> images() const {
        std::lock_guard lock(mutex_);
        return images_;
    }
    void refuse_with(std::string text) {
        std::lock_guard lock(mutex_);
        refusal_ = std::move(text);
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> images_;
    std::optional<std::string> refusal_;
};

class MediaTest : public test_support::StateCommandTest {
  protected:
    void SetUp() override {
        StateCommandTest::SetUp();
        data_ = fs::path(state_->data_dir);
    }

    std::int64_t note(const std::string& title = "n") {
        return exec("INSERT INTO notes (title, content) VALUES (?1, '')", title);
    }
    std::int64_t encrypted_note() {
        auto id = note("sealed");
        exec("UPDATE notes SET is_encrypted = 1 WHERE id = ?1", id);
        return id;
    }
    void unlock_vault() {
        velmora::crypto::Key key{};
        key.fill(0x42);
        ASSERT_TRUE(velmora::crypto::store_vault_key(state_->vault_key, key));
    }
    void lock_vault() { ASSERT_TRUE(velmora::crypto::clear_vault_key(state_->vault_key)); }

    std::shared_ptr<RecordingClipboard> use_clipboard() {
        auto clipboard = std::make_shared<RecordingClipboard>();
        invoker_.states().manage<velmora::state::ImageClipboard>(clipboard);
        return clipboard;
    }

    fs::path folder(const std::string& kind, std::int64_t note_id) const {
        return data_ / "vl_assets" / kind / std::to_string(note_id);
    }
    // The names in a folder, sorted.
    static std::vector<std::string> names(const fs::path& dir) {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir, ec))
            out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path data_;
};

}  // namespace media_test
