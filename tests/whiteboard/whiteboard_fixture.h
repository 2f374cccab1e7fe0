// Version history and whiteboard command tests: the note command fixture
// (real database file, data directory, recorded events) with helpers for
// versions, whiteboards, files of the data directory and the vault.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "../notes/notes_fixture.h"
#include "crypto/vault.h"

namespace whiteboard_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class WhiteboardTest : public notes_test::NotesTest {
  protected:
    // Pushes every version of the table back in time, so the ten-minute
    // window of automatic versions no longer applies.
    void age_snapshots(int seconds = 700) {
        exec("UPDATE note_snapshots SET created_at = datetime(created_at, ?1)",
             "-" + std::to_string(seconds) + " seconds");
    }

    std::int64_t snapshot_count(std::int64_t note_id) {
        return value<std::int64_t>("SELECT COUNT(*) FROM note_snapshots WHERE note_id = ?1",
                                   note_id);
    }

    std::string content_of(std::int64_t note_id) {
        return value<std::string>("SELECT content FROM notes WHERE id = ?1", note_id);
    }

    void set_content(std::int64_t note_id, const std::string& content) {
        exec("UPDATE notes SET content = ?1 WHERE id = ?2", content, note_id);
    }

    void encrypt(std::int64_t note_id) {
        exec("UPDATE notes SET is_encrypted = 1 WHERE id = ?1", note_id);
    }

    std::int64_t whiteboard(const std::string& title = "Board") {
        return ok("create_whiteboard", {{"title", title}})["id"].get<std::int64_t>();
    }

    void unlock_vault() {
        std::array<std::uint8_t, 32> key{};
        key.fill(0x5a);
        ASSERT_TRUE(velmora::crypto::store_vault_key(state_->vault_key, key));
    }
    void lock_vault() { ASSERT_TRUE(velmora::crypto::clear_vault_key(state_->vault_key)); }

    fs::path data() const { return dir_.path(); }
    fs::path images_of(std::int64_t note_id) const {
        return data() / "vl_assets" / "images" / std::to_string(note_id);
    }

    static std::string read(const fs::path& p) { return test_support::read_file(p); }
    static void write(const fs::path& p, const std::string& bytes) {
        test_support::write_file(p, bytes);
    }
    // Names of the files left in a folder (temporary files would show here).
    static std::vector<std::string> names_in(const fs::path& dir) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// A scene with the given elements (JSON text of an array) and files.
inline std::string scene_with(const std::string& elements, const std::string& files = "{}") {
    return R"({"type":"excalidraw","elements":)" + elements + R"(,"files":)" + files + "}";
}

}  // namespace whiteboard_test
