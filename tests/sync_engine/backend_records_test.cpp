// The sync backend rows through the five backend commands of the dispatcher
// and the store beneath them: sealing of secrets, rows sealed on another
// machine, the update rule that keeps a secret the UI left out, decoding of
// each kind's configuration, and the remote-state rows going with a row.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "crypto/crypto.h"
#include "database/sync_v1.h"
#include "database/sync_v1_backends.h"
#include "state_fixture.h"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace db_sync = velmora::database::sync_v1;

// A value in the sealed form that no key of this machine opens: what a row
// copied from another machine holds.
std::string sealed_elsewhere() {
    std::vector<std::uint8_t> noise(48);
    // The bytes follow a fixed pattern, so each run gets the same text. Index 7 gives 7 * 37 + 11
    // = 270, which the cast wraps to 14.
    for (std::size_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<std::uint8_t>(i * 37 + 11);
    // The prefix is the one a value sealed by the create command carries, so the text is taken for
    // a sealed secret and fails only when it is opened.
    return "enc:v1:" + velmora::crypto::base64_encode(noise);
}

// Each test looks at a row from two sides: through the commands, where a secret is in the clear,
// and through the table itself, where it must be sealed. A check on one side alone would not
// notice a secret stored unsealed or one that can't be read back.
class BackendCommands : public test_support::StateCommandTest {
  protected:
    // The configuration travels as a string holding JSON, not as a nested object, which is why a
    // text that is no JSON can be passed here too.
    std::int64_t create(const std::string& kind, const std::string& config,
                        json extra = json::object()) {
        json input = {{"kind", kind}, {"name", "后端"}, {"configJson", config}};
        // Keys of `extra` are added or replace those above. It must be an object, since update()
        // throws on other JSON values; the empty default changes nothing.
        input.update(extra);
        return ok("sync_v1_create_backend", {{"input", input}}).get<std::int64_t>();
    }
    // Reads the column directly, so secrets show up in the form they are stored in.
    std::string stored_config(std::int64_t id) {
        return value<std::string>("SELECT config_json FROM sync_backends WHERE id = ?1", id);
    }
    // The row must exist: for an unknown id the command answers null, and get<std::string>() then
    // throws.
    ordered_json config_of(std::int64_t id) {
        auto row = ok("sync_v1_get_backend", {{"id", id}});
        return ordered_json::parse(row["configJson"].get<std::string>());
    }
};

TEST_F(BackendCommands, CreateSealsTheSecretAndReadsItBack) {
    auto id =
        create("webdav", R"({"url":"https://dav.example/x","username":"u","password":"p@ss"})");
    std::string stored = stored_config(id);
    // Both checks are needed: the clear text must be gone, and the sealed form must stand under
    // the same key instead of the field having been dropped.
    EXPECT_EQ(stored.find("p@ss"), std::string::npos) << stored;
    EXPECT_NE(stored.find("\"password\":\"enc:v1:"), std::string::npos) << stored;

    auto row = ok("sync_v1_get_backend", {{"id", id}});
    // The reply keeps its key order, so comparing the collected names pins the order of the fields
    // as well as the set of them.
    std::vector<std::string> keys;
    for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"id", "kind", "name", "configJson", "enabled", "autoSync",
                                        "syncIntervalMin", "lastPushTs", "lastPullTs", "createdAt",
                                        "updatedAt", "lastError", "lastErrorAt"}));
    // Compared as text: sealing and opening must keep the order of the configuration's keys too.
    EXPECT_EQ(row["configJson"],
              R"({"url":"https://dav.example/x","username":"u","password":"p@ss"})");
    // The input named none of the three settings, so these are the defaults: enabled, no automatic
    // sync, every 30 minutes.
    EXPECT_EQ(row["enabled"], true);
    EXPECT_EQ(row["autoSync"], false);
    EXPECT_EQ(row["syncIntervalMin"], 30);
    EXPECT_TRUE(row["lastPullTs"].is_null());
    EXPECT_TRUE(row["lastError"].is_null());

    // An empty secret stays empty; a second backend of the same name is fine.
    auto empty = create("webdav", R"({"url":"u","username":"u","password":""})");
    EXPECT_NE(empty, id);
    EXPECT_NE(stored_config(empty).find(R"("password":"")"), std::string::npos);
}

// The rows are inserted by SQL because the create command would seal the plain password on its way
// in.
TEST_F(BackendCommands, RowsAsStoredByOlderVersionsAndOtherMachines) {
    // Plain text from before sealing, an unknown kind, a local row with its
    // own whitespace, and a secret sealed under another machine's key.
    auto plain =
        exec("INSERT INTO sync_backends (kind, name, config_json) VALUES ('webdav', 'a', ?1)",
             std::string(R"({"url":"u", "username":"n", "password":"old"})"));
    auto git = exec("INSERT INTO sync_backends (kind, name, config_json) VALUES ('git', 'b', ?1)",
                    std::string(R"({ "path" : "/x" })"));
    auto foreign =
        exec("INSERT INTO sync_backends (kind, name, config_json) VALUES ('s3', 'c', ?1)",
             R"({"endpoint":"http://e","bucket":"b","accessKey":"k","secretKey":")" +
                 sealed_elsewhere() + R"("})");
    // Capturing starts before the first read, so the counts below cover every read of the three
    // rows.
    test_support::LogCapture logs;

    // The spaces after the commas are gone, so this text was parsed and written anew although its
    // password was never sealed.
    EXPECT_EQ(ok("sync_v1_get_backend", {{"id", plain}})["configJson"],
              R"({"url":"u","username":"n","password":"old"})");
    // A kind that isn't known is answered as local, and its text comes back with its whitespace
    // untouched, unlike the webdav row above.
    auto unknown = ok("sync_v1_get_backend", {{"id", git}});
    EXPECT_EQ(unknown["kind"], "local");
    EXPECT_EQ(unknown["configJson"], R"({ "path" : "/x" })");

    auto sealed = ok("sync_v1_get_backend", {{"id", foreign}});
    // An unreadable secret doesn't fail the command. It reads as empty and a marker is added at
    // the end, so the other settings can still be shown and edited.
    EXPECT_EQ(
        sealed["configJson"],
        R"({"endpoint":"http://e","bucket":"b","accessKey":"k","secretKey":"","_secretUnreadable":true})");
    // One read of one bad secret gives one log line. The line names the field, and the sealed
    // value itself must stay out of the log.
    EXPECT_EQ(logs.count("的 secretKey 解密失败"), 1u);
    EXPECT_FALSE(logs.contains("enc:v1:"));

    // A run of it stops at decoding; saving it again with the secret
    // re-entered removes the marker.
    auto row = db_sync::get_backend(*state_->db, foreign);
    // Two layers are checked: the query succeeded, and it found a row.
    ASSERT_TRUE(row && *row);
    // The text decoded here is the one read back, with the empty secret and the marker. The
    // refusal must tell the user to enter the password again, not report a missing field.
    auto decoded = db_sync::decode_backend_config((*row)->kind, (*row)->config_json);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(
        decoded.error().display(),
        "参数无效: 保存的同步密码无法解密（更换电脑或修改主机名后会出现），请在同步设置里编辑该"
        "后端、重新填写密码后保存");
    // The edit starts from the answer as received, marker included, so it is the saving that has
    // to take the marker out.
    auto again = ordered_json::parse(sealed["configJson"].get<std::string>());
    again["secretKey"] = "new";
    ok("sync_v1_update_backend",
       {{"id", foreign}, {"input", {{"kind", "s3"}, {"name", "c"}, {"configJson", again.dump()}}}});
    EXPECT_EQ(stored_config(foreign).find("_secretUnreadable"), std::string::npos);
    EXPECT_EQ(config_of(foreign)["secretKey"], "new");
}

TEST_F(BackendCommands, UpdateKeepsASecretLeftOutOnlyForTheSameKind) {
    auto id = create("webdav", R"({"url":"u","username":"n","password":"keep"})",
                     {{"enabled", false}, {"autoSync", true}, {"syncIntervalMin", 5}});
    // Kept to show later that the very same sealed text is still in the row.
    std::string sealed_before = stored_config(id);
    // Sends no enabled, autoSync or syncIntervalMin, so each call also shows what happens to
    // settings left out.
    auto update = [&](const std::string& kind, const std::string& config) {
        return ok(
            "sync_v1_update_backend",
            {{"id", id}, {"input", {{"kind", kind}, {"name", "新"}, {"configJson", config}}}});
    };

    // The password key is absent, which means "unchanged", while the url given is taken over.
    EXPECT_TRUE(update("webdav", R"({"url":"u2","username":"n"})").is_null());
    EXPECT_EQ(config_of(id)["password"], "keep");
    EXPECT_EQ(config_of(id)["url"], "u2");
    // The sealed value is carried as it was, not sealed anew.
    EXPECT_NE(
        stored_config(id).find(ordered_json::parse(sealed_before)["password"].get<std::string>()),
        std::string::npos);
    // Absent settings go back to their defaults.
    EXPECT_EQ(value<std::int64_t>("SELECT enabled FROM sync_backends WHERE id = ?1", id), 1);
    // The row was created with enabled false, autoSync true and 5 minutes. An update keeps only
    // the secret; these three fall back to 1, 0 and 30.
    EXPECT_EQ(value<std::int64_t>("SELECT auto_sync FROM sync_backends WHERE id = ?1", id), 0);
    EXPECT_EQ(value<std::int64_t>("SELECT sync_interval_min FROM sync_backends WHERE id = ?1", id),
              30);

    // An empty string is a value, not an omission: it clears the stored password.
    update("webdav", R"({"url":"u","username":"n","password":""})");
    EXPECT_EQ(config_of(id)["password"], "");

    // Puts a real secret back first, so that the change of kind below has something it could
    // wrongly carry over.
    update("webdav", R"({"url":"u","username":"n","password":"again"})");
    update("s3", R"({"endpoint":"http://e","bucket":"b","accessKey":"k"})");
    // Neither may happen: the old password passed off as the secretKey, or left behind under its
    // own name.
    EXPECT_FALSE(config_of(id).contains("secretKey"));
    EXPECT_EQ(stored_config(id).find("password"), std::string::npos);

    // A stored text that is not JSON: the input is stored as given, sealed.
    exec("UPDATE sync_backends SET kind = 'webdav', config_json = 'not json' WHERE id = ?1", id);
    update("webdav", R"({"url":"u","username":"n","password":"p"})");
    EXPECT_EQ(config_of(id)["password"], "p");
    // The quotes belong to the search, since a bare p also occurs in the key "password".
    EXPECT_EQ(stored_config(id).find("\"p\""), std::string::npos);
}

TEST_F(BackendCommands, MissingRowsAndBadArguments) {
    // Reading an unknown id is answered with null, while updating one is an error and must not
    // insert the row.
    EXPECT_TRUE(ok("sync_v1_get_backend", {{"id", 99}}).is_null());
    EXPECT_EQ(ok("sync_v1_list_backends"), ordered_json::array());
    EXPECT_EQ(
        error("sync_v1_update_backend",
              {{"id", 99}, {"input", {{"kind", "local"}, {"name", "n"}, {"configJson", "{}"}}}}),
        "未找到: sync_backend 99 不存在");
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM sync_backends"), 0);

    // Each input has one fault: an unknown kind, no name, no configJson, and an enabled that isn't
    // a boolean.
    const std::vector<json> bad_inputs = {
        {{"kind", "ftp"}, {"name", "n"}, {"configJson", "{}"}},
        {{"kind", "local"}, {"configJson", "{}"}},
        {{"kind", "local"}, {"name", "n"}},
        {{"kind", "local"}, {"name", "n"}, {"configJson", "{}"}, {"enabled", "yes"}},
    };
    for (const auto& input : bad_inputs) {
        std::string text = error("sync_v1_create_backend", {{"input", input}});
        EXPECT_TRUE(text.starts_with("invalid args `input` for command `sync_v1_create_backend`"))
            << input.dump() << " -> " << text;
    }
    // A string, a fraction, and 2^64 - 1, which is beyond the range of a signed 64-bit id.
    for (const json& id : {json("1"), json(1.5), json(std::numeric_limits<std::uint64_t>::max())})
        EXPECT_TRUE(error("sync_v1_get_backend", {{"id", id}}).starts_with("invalid args `id`"));
    // The refusals come before any write, so none of the bad inputs left a row.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM sync_backends"), 0);

    // A configuration that is not JSON is stored and listed as it is.
    auto raw = create("local", "not json");
    EXPECT_EQ(ok("sync_v1_list_backends")[0]["configJson"], "not json");
    EXPECT_EQ(ok("sync_v1_list_backends")[0]["id"], raw);
}

TEST_F(BackendCommands, DeleteTakesTheRemoteStateAlong) {
    // Both backends get state for the same note, so a delete that went by note instead of by
    // backend would show up in the second count.
    auto id = create("local", R"({"path":"/tmp/x"})");
    auto other = create("local", R"({"path":"/tmp/y"})");
    auto note = exec("INSERT INTO notes (title, content) VALUES ('t', 'c')");
    for (auto b : {id, other})
        exec(
            "INSERT INTO sync_remote_state (backend_id, note_id, remote_path, last_synced_hash, "
            "last_synced_ts, tombstone) VALUES (?1, ?2, 'p', 'h', 't', 0)",
            b, note);
    // The answer tells whether a row was removed, so repeating the delete gives false and not an
    // error.
    EXPECT_EQ(ok("sync_v1_delete_backend", {{"id", id}}), true);
    EXPECT_EQ(ok("sync_v1_delete_backend", {{"id", id}}), false);
    EXPECT_EQ(
        value<std::int64_t>("SELECT COUNT(*) FROM sync_remote_state WHERE backend_id = ?1", id), 0);
    EXPECT_EQ(
        value<std::int64_t>("SELECT COUNT(*) FROM sync_remote_state WHERE backend_id = ?1", other),
        1);
}

TEST(BackendConfigDecode, EachKindsRequiredKeysAndDefaults) {
    using K = db_sync::BackendKind;
    // The expected error is compared in full, since it names the field that is missing.
    struct Case {
        K kind;
        std::string config;
        std::string error;  // empty: decodes
    };
    // A value of the wrong type or range counts as missing: the port is refused as 65536 (one past
    // the largest), as -1, as 80.5 and as a string. An array instead of an object lacks its first
    // required key. The last case has no hosts either, yet it is fp that is reported.
    const std::vector<Case> cases = {
        {K::Local, R"({"path":"/d"})", ""},
        {K::Local, "[1]", "参数无效: config_json 缺字段: path"},
        {K::Webdav, R"({"url":"u","password":"p"})", "参数无效: config_json 缺字段: username"},
        {K::S3, R"({"endpoint":"e","bucket":"b","accessKey":"a"})",
         "参数无效: config_json 缺字段: secretKey"},
        {K::Lan, R"({"hosts":["a"],"port":65536,"fp":"f","token":"t"})",
         "参数无效: config_json 缺字段: port"},
        {K::Lan, R"({"hosts":["a"],"port":-1,"fp":"f","token":"t"})",
         "参数无效: config_json 缺字段: port"},
        {K::Lan, R"({"hosts":["a"],"port":80.5,"fp":"f","token":"t"})",
         "参数无效: config_json 缺字段: port"},
        {K::Lan, R"({"hosts":["a"],"port":"47321","fp":"f","token":"t"})",
         "参数无效: config_json 缺字段: port"},
        {K::Lan, R"({"port":0,"token":"t"})", "参数无效: config_json 缺字段: fp"},
    };
    for (const auto& c : cases) {
        auto decoded = db_sync::decode_backend_config(c.kind, c.config);
        // If a bad configuration decodes after all, "<ok>" is compared instead, so error() isn't
        // called on a success and the failure message stays readable.
        if (c.error.empty())
            EXPECT_TRUE(decoded) << c.config;
        else
            EXPECT_EQ(decoded ? "<ok>" : decoded.error().display(), c.error) << c.config;
    }
    auto bad = db_sync::decode_backend_config(K::Local, "{oops");
    ASSERT_FALSE(bad);
    // Only the start is fixed; the parser's own message follows it.
    EXPECT_TRUE(bad.error().display().starts_with("config_json 解析失败: "))
        << bad.error().display();

    // The region is optional, so the number 7 is passed over like an absent one and gives "auto",
    // where a required field would fail.
    auto s3 = db_sync::decode_backend_config(
        K::S3, R"({"endpoint":"e","bucket":"b","accessKey":"a","secretKey":"s","region":7})");
    ASSERT_TRUE(s3);
    EXPECT_EQ(std::get<db_sync::S3Config>(*s3).region, "auto");
    EXPECT_EQ(std::get<db_sync::S3Config>(*s3).prefix, "");
    auto empty_region = db_sync::decode_backend_config(
        K::S3, R"({"endpoint":"e","bucket":"b","accessKey":"a","secretKey":"s","region":""})");
    // An empty region is a string and is kept. It becomes "us-east-1" only when the backend is
    // opened.
    EXPECT_EQ(std::get<db_sync::S3Config>(*empty_region).region, "");

    auto lan = db_sync::decode_backend_config(
        K::Lan, R"({"hosts":["a",1,"b"],"port":47321,"fp":"f","token":"t"})");
    ASSERT_TRUE(lan);
    // Entries that aren't strings are dropped one by one, here the 1, and the rest keep their
    // order.
    EXPECT_EQ(std::get<db_sync::LanConfig>(*lan).hosts, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(std::get<db_sync::LanConfig>(*lan).port, 47321);
    auto no_hosts = db_sync::decode_backend_config(K::Lan, R"({"port":1,"fp":"f","token":"t"})");
    // Absent hosts decode to an empty list; it is opening the backend that refuses a list without
    // a usable address.
    EXPECT_TRUE(std::get<db_sync::LanConfig>(*no_hosts).hosts.empty());
}

TEST(BackendConfigSeal, MarkerRemovedAndNonJsonUnchanged) {
    // For a lan row the token is the secret.
    auto sealed = db_sync::encrypt_config_secrets(
        "lan", R"({"token":"t","_secretUnreadable":true,"port":1})");
    ASSERT_TRUE(sealed);
    auto object = ordered_json::parse(*sealed);
    EXPECT_FALSE(object.contains("_secretUnreadable"));
    EXPECT_TRUE(object["token"].get<std::string>().starts_with("enc:v1:"));
    EXPECT_EQ(*db_sync::encrypt_config_secrets("webdav", "not json"), "not json");
    // Already sealed values stay as they are.
    EXPECT_EQ(*db_sync::encrypt_config_secrets("lan", *sealed), *sealed);
}

}  // namespace
