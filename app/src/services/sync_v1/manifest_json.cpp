// The manifest's JSON text, both ways. The writer follows the member tables
// of the records field for field; the reader takes the members in any order
// through the strict reader's record walk.
#include <array>

#include "services/sync_v1/manifest.h"
#include "util/json_text.h"

namespace velmora::services::sync_v1::manifest {

namespace {

using util::JsonText;
namespace sj = util::strict_json;

// --- writing ---------------------------------------------------------------

template <class T>
void optional_member(JsonText& out, std::string_view key, const std::optional<T>& value) {
    // The test is on presence, not on the value: a present empty string or a present 0 is written,
    // so a repeatCount of 0 comes back as 0 and not as absent.
    if (value) out.member(key, *value);
}

// Writes only the array; the caller must have written the key just before. An empty vector gives
// an empty array, which is how a present but empty `tags` stays different from an absent one.
void string_list(JsonText& out, const std::vector<std::string>& items) {
    out.begin_array();
    for (const auto& item : items) out.value(item);
    out.end_array();
}

// One of a set of overloads that list_member picks by element type. The sequence of calls is the
// member order in the text, so moving a line changes the bytes that peers compare. The flags are
// written even when false, although read_note would accept them missing.
void write(JsonText& out, const ManifestEntry& e) {
    out.begin_object();
    out.member("stableId", e.stable_id);
    out.member("title", e.title);
    out.member("contentHash", e.content_hash);
    out.member("updatedAt", e.updated_at);
    out.member("remotePath", e.remote_path);
    out.member("tombstone", e.tombstone);
    out.member("folderPath", e.folder_path);
    out.member("encrypted", e.encrypted);
    out.member("isDaily", e.is_daily);
    optional_member(out, "dailyDate", e.daily_date);
    out.member("isHidden", e.is_hidden);
    // Presence decides here, not emptiness: a note whose tags were all removed writes an empty
    // array, while one without tag information writes no key. Testing for an empty vector instead
    // would merge the two, and peers would keep tags that were removed.
    if (e.tags) {
        out.key("tags");
        string_list(out, *e.tags);
    }
    optional_member(out, "noteType", e.note_type);
    optional_member(out, "folderMovedAt", e.folder_moved_at);
    optional_member(out, "folderUuid", e.folder_uuid);
    optional_member(out, "createdAt", e.created_at);
    out.end_object();
}

// A deleted folder is written with the same members as a live one. read_folder requires the name,
// hash and time whatever the tombstone says, so a shortened form for deletions could not be read
// back.
void write(JsonText& out, const FolderManifestEntry& e) {
    out.begin_object();
    out.member("stableId", e.stable_id);
    out.member("contentHash", e.content_hash);
    out.member("updatedAt", e.updated_at);
    out.member("name", e.name);
    optional_member(out, "parentStableId", e.parent_stable_id);
    out.member("sortOrder", e.sort_order);
    optional_member(out, "color", e.color);
    out.member("tombstone", e.tombstone);
    out.end_object();
}

void write(JsonText& out, const AttachmentEntry& e) {
    out.begin_object();
    out.member("hash", e.hash);
    out.member("size", e.size);
    optional_member(out, "mime", e.mime);
    optional_member(out, "ext", e.ext);
    // Unlike the tags of a note, an empty path list means the same as none, so the key is left
    // out. read_attachment then leaves the vector at its empty default, and the record survives
    // the round trip unchanged.
    if (!e.paths.empty()) {
        out.key("paths");
        string_list(out, e.paths);
    }
    out.end_object();
}

// Both members are written without a condition because read_vault requires both. Whether there is
// a vault at all is decided in serialize_manifest, by leaving out the whole object.
void write(JsonText& out, const VaultMeta& v) {
    out.begin_object();
    out.member("salt", v.salt);
    out.member("verifier", v.verifier);
    out.end_object();
}

// The optional texts stand between the fixed members, in record order, rather than being gathered
// at the end. A new member needs a place here, an entry in kProjectFields and a case in
// read_project; without the latter two it would be skipped as an unknown key when read.
void write(JsonText& out, const ProjectManifestEntry& e) {
    out.begin_object();
    out.member("stableId", e.stable_id);
    out.member("name", e.name);
    out.member("contentHash", e.content_hash);
    out.member("updatedAt", e.updated_at);
    optional_member(out, "description", e.description);
    out.member("color", e.color);
    optional_member(out, "startDate", e.start_date);
    optional_member(out, "endDate", e.end_date);
    out.member("archived", e.archived);
    out.member("sortOrder", e.sort_order);
    out.member("tombstone", e.tombstone);
    out.end_object();
}

// The plain values are written even at their defaults, such as priority 0 or an empty kanbanStage.
// Only the members held as std::optional can be missing from the text of a task.
void write(JsonText& out, const TaskManifestEntry& e) {
    out.begin_object();
    out.member("stableId", e.stable_id);
    out.member("title", e.title);
    out.member("contentHash", e.content_hash);
    out.member("updatedAt", e.updated_at);
    optional_member(out, "description", e.description);
    out.member("priority", e.priority);
    out.member("important", e.important);
    out.member("status", e.status);
    optional_member(out, "dueDate", e.due_date);
    optional_member(out, "startDate", e.start_date);
    optional_member(out, "completedAt", e.completed_at);
    out.member("kanbanStage", e.kanban_stage);
    optional_member(out, "parentTaskUuid", e.parent_task_uuid);
    optional_member(out, "projectUuid", e.project_uuid);
    optional_member(out, "categoryUuid", e.category_uuid);
    out.member("repeatKind", e.repeat_kind);
    out.member("repeatInterval", e.repeat_interval);
    optional_member(out, "repeatWeekdays", e.repeat_weekdays);
    optional_member(out, "repeatUntil", e.repeat_until);
    optional_member(out, "repeatCount", e.repeat_count);
    out.member("tombstone", e.tombstone);
    // Stands after the tombstone, as in the record. Grouping it with the other dates would alter
    // the text of each task that has a reminder.
    optional_member(out, "remindBeforeMinutes", e.remind_before_minutes);
    out.end_object();
}

// The hash comes third here, after the name, while folders and cards have it second. Each record
// keeps its own order, so one overload cannot serve as a pattern for another.
void write(JsonText& out, const TaskCategoryManifestEntry& e) {
    out.begin_object();
    out.member("stableId", e.stable_id);
    out.member("name", e.name);
    out.member("contentHash", e.content_hash);
    out.member("color", e.color);
    optional_member(out, "icon", e.icon);
    out.member("sortOrder", e.sort_order);
    optional_member(out, "parentStableId", e.parent_stable_id);
    out.end_object();
}

// The whole scheduling state is written even for a card with zeros throughout, since read_card
// requires these keys. Only the note link and the last review can be left out.
void write(JsonText& out, const CardManifestEntry& e) {
    out.begin_object();
    out.member("stableId", e.stable_id);
    out.member("contentHash", e.content_hash);
    out.member("updatedAt", e.updated_at);
    out.member("front", e.front);
    out.member("back", e.back);
    out.member("deck", e.deck);
    optional_member(out, "noteUuid", e.note_uuid);
    out.member("due", e.due);
    // The two doubles go through the number layout of JsonText. As that layout is part of the
    // compared bytes, they must not be formatted separately here.
    out.member("stability", e.stability);
    out.member("difficulty", e.difficulty);
    out.member("elapsedDays", e.elapsed_days);
    out.member("scheduledDays", e.scheduled_days);
    out.member("reps", e.reps);
    out.member("lapses", e.lapses);
    out.member("state", e.state);
    optional_member(out, "lastReview", e.last_review);
    out.member("tombstone", e.tombstone);
    out.end_object();
}

// No member is conditional and there is neither a hash nor a change time. This matches
// diff_manifests, which compares review logs by stableId alone.
void write(JsonText& out, const CardReviewLogManifestEntry& e) {
    out.begin_object();
    out.member("stableId", e.stable_id);
    out.member("cardUuid", e.card_uuid);
    out.member("rating", e.rating);
    out.member("state", e.state);
    out.member("due", e.due);
    out.member("stability", e.stability);
    out.member("difficulty", e.difficulty);
    out.member("elapsedDays", e.elapsed_days);
    out.member("lastElapsedDays", e.last_elapsed_days);
    out.member("scheduledDays", e.scheduled_days);
    out.member("review", e.review);
    out.end_object();
}

// The sort order and the enabled flag must be written even as 0 and false: kPromptFields requires
// both, unlike the sort order of projects, folders and categories, which may be missing.
void write(JsonText& out, const PromptManifestEntry& e) {
    out.begin_object();
    out.member("stableId", e.stable_id);
    out.member("contentHash", e.content_hash);
    out.member("updatedAt", e.updated_at);
    out.member("title", e.title);
    out.member("description", e.description);
    out.member("prompt", e.prompt);
    out.member("outputMode", e.output_mode);
    optional_member(out, "icon", e.icon);
    optional_member(out, "builtinCode", e.builtin_code);
    out.member("sortOrder", e.sort_order);
    out.member("enabled", e.enabled);
    out.member("tombstone", e.tombstone);
    out.end_object();
}

// Only the tombstone could be left out without read_note_template failing. It is written all the
// same, so live and deleted templates have the same members.
void write(JsonText& out, const NoteTemplateManifestEntry& e) {
    out.begin_object();
    out.member("stableId", e.stable_id);
    out.member("contentHash", e.content_hash);
    out.member("updatedAt", e.updated_at);
    out.member("name", e.name);
    out.member("description", e.description);
    out.member("content", e.content);
    out.member("tombstone", e.tombstone);
    out.end_object();
}

// The call of `write` is resolved by the type of the element. The overloads are in the unnamed
// namespace, which argument-dependent lookup on the record types does not reach, so an overload
// for a new record type must be declared above this template to be found.
template <class T>
void list_member(JsonText& out, std::string_view key, const std::vector<T>& items,
                 bool keep_empty) {
    // `keep_empty` is for a key that the reader requires. An empty list written with it gives an
    // empty array; without it neither key nor array appears, and the reader's default of an empty
    // vector stands in.
    if (items.empty() && !keep_empty) return;
    out.key(key);
    out.begin_array();
    for (const auto& item : items) write(out, item);
    out.end_array();
}

// --- reading ---------------------------------------------------------------

using sj::Field;
using sj::Reader;

// Stores a read value into `slot`, passing a failure on.
template <class T, class V>
sj::Result<void> put(T& slot, sj::Result<V> value) {
    // On failure the slot keeps its former value and the error goes up unchanged, with the
    // position at which it arose. The caller returns this result directly from its read_record
    // callback, which makes the whole record fail.
    if (!value) return std::unexpected(value.error());
    slot = std::move(*value);
    return {};
}

// A null and a missing key both end as an absent value. Since the writer never emits null, a
// manifest that is read with a null and written again loses that key.
sj::Result<std::optional<std::string>> opt_string(Reader& r) {
    return sj::read_optional(r, sj::read_string);
}

// Keeps absent apart from 0, which a plain read_i32 into an int member could not. The range is
// that of 32 bits: 2147483647 is read, 2147483648 fails.
sj::Result<std::optional<std::int32_t>> opt_i32(Reader& r) {
    return sj::read_optional(r, sj::read_i32);
}

// One of the manifest's record lists; each record read takes one of the
// `budget` records left for the whole document.
template <class T>
sj::Result<std::vector<T>> read_list(Reader& r, sj::Result<T> (*item)(Reader&),
                                     std::size_t& budget) {
    // The vector grows as records arrive, since the length of a JSON array is not known before its
    // end. If a record fails, those already read are dropped with it: a list is returned whole or
    // not at all.
    std::vector<T> out;
    auto ok = sj::read_sequence(r, [&](Reader& rr) -> sj::Result<void> {
        // Tested before the record is read, so the error points to where it begins and no memory
        // is spent on it. The test must also come before the decrement, because the unsigned
        // counter would wrap from 0 to its largest value and lift the limit. With a budget of 2,
        // two records pass and the third fails.
        if (budget == 0) return std::unexpected(rr.error(std::string(kTooManyRecords)));
        --budget;
        // Reads through the reader handed to the callback, and must consume exactly one record so
        // that the walk finds the comma or the closing bracket next. Strings inside a record, such
        // as tags or paths, take nothing from the budget.
        auto value = item(rr);
        if (!value) return std::unexpected(value.error());
        out.push_back(std::move(*value));
        return {};
    });
    if (!ok) return std::unexpected(ok.error());
    return out;
}

// For a key whose absence makes the whole document fail. Making an existing key required would
// reject manifests from peers that leave it out.
constexpr Field req(std::string_view key) {
    return {key, true};
}
// Concerns only a missing key, which leaves the member at the default from its declaration. It
// does not permit null: a null tombstone still fails, because read_bool reads its value. Null is
// accepted only where the case uses read_optional.
constexpr Field opt(std::string_view key) {
    return {key, false};
}

// The place of a key in this table is the index that read_note receives, so table and switch must
// change together. With 16 entries the indexes run from 0 to 15: "tombstone" is the sixth and
// arrives as 5. A key inserted in the middle shifts the number of each case after it.
constexpr std::array kNoteFields{
    req("stableId"),   req("title"),         req("contentHash"), req("updatedAt"),
    req("remotePath"), opt("tombstone"),     opt("folderPath"),  opt("encrypted"),
    opt("isDaily"),    opt("dailyDate"),     opt("isHidden"),    opt("tags"),
    opt("noteType"),   opt("folderMovedAt"), opt("folderUuid"),  opt("createdAt")};

// The callback gets the index of a key just met and must read exactly one value, whatever order
// the text has them in. A key that does not occur causes no call, so its member keeps the initial
// value; a missing "tombstone" gives a live note.
sj::Result<ManifestEntry> read_note(Reader& r) {
    ManifestEntry e;
    auto ok = sj::read_record(
        r, "struct ManifestEntry", kNoteFields, [&](std::size_t i) -> sj::Result<void> {
            switch (i) {
                case 0:
                    return put(e.stable_id, sj::read_string(r));
                case 1:
                    return put(e.title, sj::read_string(r));
                case 2:
                    return put(e.content_hash, sj::read_string(r));
                case 3:
                    return put(e.updated_at, sj::read_string(r));
                case 4:
                    return put(e.remote_path, sj::read_string(r));
                case 5:
                    return put(e.tombstone, sj::read_bool(r));
                case 6:
                    return put(e.folder_path, sj::read_string(r));
                case 7:
                    return put(e.encrypted, sj::read_bool(r));
                case 8:
                    return put(e.is_daily, sj::read_bool(r));
                case 9:
                    return put(e.daily_date, opt_string(r));
                case 10:
                    return put(e.is_hidden, sj::read_bool(r));
                case 11:
                    // Three inputs, two meanings: a missing key and null both give no tags, while
                    // an empty array gives a present empty list. take_note_metadata depends on
                    // this difference, because it compares tags only when both sides have them.
                    return put(e.tags, sj::read_optional(r, sj::read_string_list));
                case 12:
                    return put(e.note_type, opt_string(r));
                case 13:
                    return put(e.folder_moved_at, opt_string(r));
                case 14:
                    return put(e.folder_uuid, opt_string(r));
                // Stands for index 15 alone. A key added at the end of kNoteFields would land here
                // too and overwrite createdAt, so "createdAt" must get its own case first.
                default:
                    return put(e.created_at, opt_string(r));
            }
        });
    if (!ok) return std::unexpected(ok.error());
    return e;
}

// Eight keys, indexes 0 to 7. Only the first four are required, so a folder without a parent,
// position, colour or tombstone key is read as one with no parent or colour, sort order 0, and
// live.
constexpr std::array kFolderFields{req("stableId"), req("contentHash"),    req("updatedAt"),
                                   req("name"),     opt("parentStableId"), opt("sortOrder"),
                                   opt("color"),    opt("tombstone")};

// The record is filled in place and returned only when the walk succeeds, so a half-read folder
// never reaches the list.
sj::Result<FolderManifestEntry> read_folder(Reader& r) {
    FolderManifestEntry e;
    auto ok = sj::read_record(r, "struct FolderManifestEntry", kFolderFields,
                              [&](std::size_t i) -> sj::Result<void> {
                                  switch (i) {
                                      case 0:
                                          return put(e.stable_id, sj::read_string(r));
                                      case 1:
                                          return put(e.content_hash, sj::read_string(r));
                                      case 2:
                                          return put(e.updated_at, sj::read_string(r));
                                      case 3:
                                          return put(e.name, sj::read_string(r));
                                      // A missing parent stays absent instead of becoming an empty
                                      // id. That the parent is in the manifest is not checked
                                      // here; parents may also come later in the list than their
                                      // children.
                                      case 4:
                                          return put(e.parent_stable_id, opt_string(r));
                                      case 5:
                                          return put(e.sort_order, sj::read_i32(r));
                                      case 6:
                                          return put(e.color, opt_string(r));
                                      default:
                                          return put(e.tombstone, sj::read_bool(r));
                                  }
                              });
    if (!ok) return std::unexpected(ok.error());
    return e;
}

// The only listed record without a stableId: its hash identifies it. Hash and size are required,
// while the type, extension and paths may be missing.
constexpr std::array kAttachmentFields{req("hash"), req("size"), opt("mime"), opt("ext"),
                                       opt("paths")};

sj::Result<AttachmentEntry> read_attachment(Reader& r) {
    AttachmentEntry e;
    auto ok = sj::read_record(r, "struct AttachmentEntry", kAttachmentFields,
                              [&](std::size_t i) -> sj::Result<void> {
                                  switch (i) {
                                      case 0:
                                          return put(e.hash, sj::read_string(r));
                                      case 1:
                                          // 64 bits, because a file can be larger than a 32-bit
                                          // number can tell: 3000000000 bytes is read here and
                                          // would fail with read_i32.
                                          return put(e.size, sj::read_i64(r));
                                      case 2:
                                          return put(e.mime, opt_string(r));
                                      case 3:
                                          return put(e.ext, opt_string(r));
                                      default:
                                          // A plain list, not an optional one: a missing key
                                          // leaves it empty, an empty array does the same, and
                                          // null fails. For the tags of a note, null is accepted.
                                          return put(e.paths, sj::read_string_list(r));
                                  }
                              });
    if (!ok) return std::unexpected(ok.error());
    return e;
}

// Both keys are required, so a vault object with only one of them makes the whole manifest fail
// instead of giving a half-filled record.
constexpr std::array kVaultFields{req("salt"), req("verifier")};

// Reached through read_optional in deserialize_manifest, which deals with null; this function sees
// only a value that is present.
sj::Result<VaultMeta> read_vault(Reader& r) {
    VaultMeta v;
    auto ok = sj::read_record(r, "struct VaultMeta", kVaultFields,
                              [&](std::size_t i) -> sj::Result<void> {
                                  // With two keys the index is 0 or 1, so one test does the work
                                  // of the switch in the other readers. A third key would fall
                                  // through to the verifier unless it is tested for here.
                                  if (i == 0) return put(v.salt, sj::read_string(r));
                                  return put(v.verifier, sj::read_string(r));
                              });
    if (!ok) return std::unexpected(ok.error());
    return v;
}

// Required and optional keys are mixed because the table follows the order of the writer, not
// because the reader needs any order. The colour, for one, is required although it comes after the
// optional description.
constexpr std::array kProjectFields{req("stableId"),  req("name"),        req("contentHash"),
                                    req("updatedAt"), opt("description"), req("color"),
                                    opt("startDate"), opt("endDate"),     opt("archived"),
                                    opt("sortOrder"), opt("tombstone")};

// Indexes 0 to 10. The times are taken as text and not checked for form, which fits the diff,
// where they are compared byte by byte.
sj::Result<ProjectManifestEntry> read_project(Reader& r) {
    ProjectManifestEntry e;
    auto ok = sj::read_record(r, "struct ProjectManifestEntry", kProjectFields,
                              [&](std::size_t i) -> sj::Result<void> {
                                  switch (i) {
                                      case 0:
                                          return put(e.stable_id, sj::read_string(r));
                                      case 1:
                                          return put(e.name, sj::read_string(r));
                                      case 2:
                                          return put(e.content_hash, sj::read_string(r));
                                      case 3:
                                          return put(e.updated_at, sj::read_string(r));
                                      case 4:
                                          return put(e.description, opt_string(r));
                                      case 5:
                                          // Read as a plain string, so null fails here, whereas
                                          // the colour of a folder is optional and may be null or
                                          // missing.
                                          return put(e.color, sj::read_string(r));
                                      case 6:
                                          return put(e.start_date, opt_string(r));
                                      case 7:
                                          return put(e.end_date, opt_string(r));
                                      case 8:
                                          return put(e.archived, sj::read_bool(r));
                                      case 9:
                                          return put(e.sort_order, sj::read_i32(r));
                                      default:
                                          return put(e.tombstone, sj::read_bool(r));
                                  }
                              });
    if (!ok) return std::unexpected(ok.error());
    return e;
}

// Only the first four keys are required. The table has 22 entries, indexes 0 to 21, the last being
// the reminder. "kanbanStage" and "repeatKind" may be missing although their members are plain
// strings; those then stay empty, and code that uses a read task must expect that.
constexpr std::array kTaskFields{
    req("stableId"),           req("title"),          req("contentHash"),
    req("updatedAt"),          opt("description"),    opt("priority"),
    opt("important"),          opt("status"),         opt("dueDate"),
    opt("startDate"),          opt("completedAt"),    opt("kanbanStage"),
    opt("parentTaskUuid"),     opt("projectUuid"),    opt("categoryUuid"),
    opt("repeatKind"),         opt("repeatInterval"), opt("repeatWeekdays"),
    opt("repeatUntil"),        opt("repeatCount"),    opt("tombstone"),
    opt("remindBeforeMinutes")};

// The longest of the switches, and so the easiest to shift by one: the compiler cannot notice if
// two string cases are exchanged, since their types agree. After a change, compare each case with
// the entry at the same place in kTaskFields.
sj::Result<TaskManifestEntry> read_task(Reader& r) {
    TaskManifestEntry e;
    auto ok = sj::read_record(r, "struct TaskManifestEntry", kTaskFields,
                              [&](std::size_t i) -> sj::Result<void> {
                                  switch (i) {
                                      case 0:
                                          return put(e.stable_id, sj::read_string(r));
                                      case 1:
                                          return put(e.title, sj::read_string(r));
                                      case 2:
                                          return put(e.content_hash, sj::read_string(r));
                                      case 3:
                                          return put(e.updated_at, sj::read_string(r));
                                      case 4:
                                          return put(e.description, opt_string(r));
                                      case 5:
                                          // Any 32-bit number is accepted for the priority, and
                                          // likewise for the status below. The reader checks type
                                          // and range of the integer, not whether the value has a
                                          // meaning.
                                          return put(e.priority, sj::read_i32(r));
                                      case 6:
                                          return put(e.important, sj::read_bool(r));
                                      case 7:
                                          return put(e.status, sj::read_i32(r));
                                      case 8:
                                          return put(e.due_date, opt_string(r));
                                      case 9:
                                          return put(e.start_date, opt_string(r));
                                      case 10:
                                          return put(e.completed_at, opt_string(r));
                                      case 11:
                                          return put(e.kanban_stage, sj::read_string(r));
                                      case 12:
                                          return put(e.parent_task_uuid, opt_string(r));
                                      case 13:
                                          return put(e.project_uuid, opt_string(r));
                                      case 14:
                                          return put(e.category_uuid, opt_string(r));
                                      case 15:
                                          return put(e.repeat_kind, sj::read_string(r));
                                      case 16:
                                          // Missing gives 0, so for the interval absent and 0 are
                                          // the same. The repeat count below is optional and keeps
                                          // the two apart.
                                          return put(e.repeat_interval, sj::read_i32(r));
                                      case 17:
                                          return put(e.repeat_weekdays, opt_string(r));
                                      case 18:
                                          return put(e.repeat_until, opt_string(r));
                                      case 19:
                                          return put(e.repeat_count, opt_i32(r));
                                      case 20:
                                          return put(e.tombstone, sj::read_bool(r));
                                      default:
                                          // Absent must not become 0 here: when the change times
                                          // are equal, diff_manifests takes the remote task if
                                          // only the remote has a reminder, and a present 0 counts
                                          // as having one.
                                          return put(e.remind_before_minutes, opt_i32(r));
                                  }
                              });
    if (!ok) return std::unexpected(ok.error());
    return e;
}

// Seven keys, indexes 0 to 6. There is no key for a change time or a tombstone; if a peer sends
// one, it is skipped as unknown.
constexpr std::array kCategoryFields{req("stableId"),      req("name"), req("contentHash"),
                                     req("color"),         opt("icon"), opt("sortOrder"),
                                     opt("parentStableId")};

// The parent is the last key and falls to the default case. As with folders, it is only stored,
// not looked up among the categories read.
sj::Result<TaskCategoryManifestEntry> read_category(Reader& r) {
    TaskCategoryManifestEntry e;
    auto ok = sj::read_record(r, "struct TaskCategoryManifestEntry", kCategoryFields,
                              [&](std::size_t i) -> sj::Result<void> {
                                  switch (i) {
                                      case 0:
                                          return put(e.stable_id, sj::read_string(r));
                                      case 1:
                                          return put(e.name, sj::read_string(r));
                                      case 2:
                                          return put(e.content_hash, sj::read_string(r));
                                      case 3:
                                          return put(e.color, sj::read_string(r));
                                      case 4:
                                          return put(e.icon, opt_string(r));
                                      case 5:
                                          return put(e.sort_order, sj::read_i32(r));
                                      default:
                                          return put(e.parent_stable_id, opt_string(r));
                                  }
                              });
    if (!ok) return std::unexpected(ok.error());
    return e;
}

// 17 keys, indexes 0 to 16. The scheduling numbers are required: a card whose stability was
// missing would otherwise be read as having 0, which could not be told from a real value.
constexpr std::array kCardFields{
    req("stableId"),    req("contentHash"),   req("updatedAt"), req("front"),     req("back"),
    req("deck"),        opt("noteUuid"),      req("due"),       req("stability"), req("difficulty"),
    req("elapsedDays"), req("scheduledDays"), req("reps"),      req("lapses"),    req("state"),
    opt("lastReview"),  opt("tombstone")};

// Only the note link, the last review and the tombstone may be missing. An absent last review
// counts in the diff as earlier than any present one.
sj::Result<CardManifestEntry> read_card(Reader& r) {
    CardManifestEntry e;
    auto ok = sj::read_record(r, "struct CardManifestEntry", kCardFields,
                              [&](std::size_t i) -> sj::Result<void> {
                                  switch (i) {
                                      case 0:
                                          return put(e.stable_id, sj::read_string(r));
                                      case 1:
                                          return put(e.content_hash, sj::read_string(r));
                                      case 2:
                                          return put(e.updated_at, sj::read_string(r));
                                      case 3:
                                          return put(e.front, sj::read_string(r));
                                      case 4:
                                          return put(e.back, sj::read_string(r));
                                      case 5:
                                          return put(e.deck, sj::read_string(r));
                                      case 6:
                                          return put(e.note_uuid, opt_string(r));
                                      case 7:
                                          return put(e.due, sj::read_string(r));
                                      case 8:
                                          // The two floating-point members use read_f64 and the
                                          // counters after them read_i64. The reader must match
                                          // the type of the member: put would compile with the
                                          // wrong one and convert the number silently on
                                          // assignment.
                                          return put(e.stability, sj::read_f64(r));
                                      case 9:
                                          return put(e.difficulty, sj::read_f64(r));
                                      case 10:
                                          return put(e.elapsed_days, sj::read_i64(r));
                                      case 11:
                                          return put(e.scheduled_days, sj::read_i64(r));
                                      case 12:
                                          return put(e.reps, sj::read_i64(r));
                                      case 13:
                                          return put(e.lapses, sj::read_i64(r));
                                      case 14:
                                          return put(e.state, sj::read_i64(r));
                                      case 15:
                                          return put(e.last_review, opt_string(r));
                                      default:
                                          return put(e.tombstone, sj::read_bool(r));
                                  }
                              });
    if (!ok) return std::unexpected(ok.error());
    return e;
}

// All eleven keys are required, so one review log with a gap makes the whole manifest fail. There
// is no tombstone key: a log cannot be marked as deleted in a manifest.
constexpr std::array kReviewLogFields{
    req("stableId"),      req("cardUuid"),    req("rating"),
    req("state"),         req("due"),         req("stability"),
    req("difficulty"),    req("elapsedDays"), req("lastElapsedDays"),
    req("scheduledDays"), req("review")};

// Indexes 0 to 10, with the review time in the default case. The state and rating are stored as
// read, without a check against known values.
sj::Result<CardReviewLogManifestEntry> read_review_log(Reader& r) {
    CardReviewLogManifestEntry e;
    auto ok = sj::read_record(r, "struct CardReviewLogManifestEntry", kReviewLogFields,
                              [&](std::size_t i) -> sj::Result<void> {
                                  switch (i) {
                                      case 0:
                                          return put(e.stable_id, sj::read_string(r));
                                      case 1:
                                          return put(e.card_uuid, sj::read_string(r));
                                      case 2:
                                          return put(e.rating, sj::read_i64(r));
                                      case 3:
                                          return put(e.state, sj::read_i64(r));
                                      case 4:
                                          return put(e.due, sj::read_string(r));
                                      case 5:
                                          return put(e.stability, sj::read_f64(r));
                                      case 6:
                                          return put(e.difficulty, sj::read_f64(r));
                                      case 7:
                                          return put(e.elapsed_days, sj::read_i64(r));
                                      case 8:
                                          // Easily confused with the case before it, as both are
                                          // 64-bit day counts. Exchanged, they would still compile
                                          // and load, but each log would carry the wrong two
                                          // numbers.
                                          return put(e.last_elapsed_days, sj::read_i64(r));
                                      case 9:
                                          return put(e.scheduled_days, sj::read_i64(r));
                                      default:
                                          return put(e.review, sj::read_string(r));
                                  }
                              });
    if (!ok) return std::unexpected(ok.error());
    return e;
}

// Twelve keys, indexes 0 to 11. Besides the texts, the sort order and the enabled flag are
// required, so neither can turn into its default unnoticed; only the icon, the built-in code and
// the tombstone may be missing.
constexpr std::array kPromptFields{req("stableId"),   req("contentHash"), req("updatedAt"),
                                   req("title"),      req("description"), req("prompt"),
                                   req("outputMode"), opt("icon"),        opt("builtinCode"),
                                   req("sortOrder"),  req("enabled"),     opt("tombstone")};

// Title, description and prompt may be empty strings but not null or missing, since they are read
// as plain strings under required keys.
sj::Result<PromptManifestEntry> read_prompt(Reader& r) {
    PromptManifestEntry e;
    auto ok = sj::read_record(r, "struct PromptManifestEntry", kPromptFields,
                              [&](std::size_t i) -> sj::Result<void> {
                                  switch (i) {
                                      case 0:
                                          return put(e.stable_id, sj::read_string(r));
                                      case 1:
                                          return put(e.content_hash, sj::read_string(r));
                                      case 2:
                                          return put(e.updated_at, sj::read_string(r));
                                      case 3:
                                          return put(e.title, sj::read_string(r));
                                      case 4:
                                          return put(e.description, sj::read_string(r));
                                      case 5:
                                          return put(e.prompt, sj::read_string(r));
                                      case 6:
                                          return put(e.output_mode, sj::read_string(r));
                                      case 7:
                                          return put(e.icon, opt_string(r));
                                      case 8:
                                          return put(e.builtin_code, opt_string(r));
                                      case 9:
                                          return put(e.sort_order, sj::read_i32(r));
                                      case 10:
                                          return put(e.enabled, sj::read_bool(r));
                                      default:
                                          return put(e.tombstone, sj::read_bool(r));
                                  }
                              });
    if (!ok) return std::unexpected(ok.error());
    return e;
}

// Seven keys, indexes 0 to 6. All but the tombstone are required, the content of a deleted
// template included.
constexpr std::array kNoteTemplateFields{req("stableId"), req("contentHash"), req("updatedAt"),
                                         req("name"),     req("description"), req("content"),
                                         opt("tombstone")};

// Follows the same walk as the other records. The default case is the tombstone, so a key added
// after it needs the tombstone moved to a case 6.
sj::Result<NoteTemplateManifestEntry> read_note_template(Reader& r) {
    NoteTemplateManifestEntry e;
    auto ok = sj::read_record(r, "struct NoteTemplateManifestEntry", kNoteTemplateFields,
                              [&](std::size_t i) -> sj::Result<void> {
                                  switch (i) {
                                      case 0:
                                          return put(e.stable_id, sj::read_string(r));
                                      case 1:
                                          return put(e.content_hash, sj::read_string(r));
                                      case 2:
                                          return put(e.updated_at, sj::read_string(r));
                                      case 3:
                                          return put(e.name, sj::read_string(r));
                                      case 4:
                                          return put(e.description, sj::read_string(r));
                                      case 5:
                                          return put(e.content, sj::read_string(r));
                                      default:
                                          return put(e.tombstone, sj::read_bool(r));
                                  }
                              });
    if (!ok) return std::unexpected(ok.error());
    return e;
}

// Five keys are required, the entries among them, so a manifest of an empty library still has to
// carry an empty array there. The content lists are optional, and a missing one reads as empty.
// `unreadable` has no key, as it concerns only the device that computed the manifest.
constexpr std::array kManifestFields{
    req("manifestVersion"), req("appVersion"), req("device"),         req("generatedAt"),
    req("entries"),         opt("hashAlgo"),   opt("vault"),          opt("attachments"),
    opt("projects"),        opt("tasks"),      opt("taskCategories"), opt("cards"),
    opt("cardReviewLogs"),  opt("prompts"),    opt("noteTemplates"),  opt("folders")};

}  // namespace

// Keeps an absent name apart from an empty one: the first gives None, the second Some(""). A name
// x gives Some("x").
std::string hash_algo_debug_text(const std::optional<std::string>& algo) {
    if (!algo) return "None";
    return "Some(\"" + *algo + "\")";
}

// Writes the header members, then the lists, in the order of kManifestFields; both forms make the
// same calls and differ only in layout. The reservation is an estimate and not a limit: 1000
// notes, 10 attachments, 50 tasks and 50 cards reserve 1024 + 480000 + 2000 + 40000 = 523024
// bytes. The lists not counted in it, such as folders and review logs, may make the text grow
// further.
std::string serialize_manifest(const SyncManifestV1& m, ManifestForm form) {
    JsonText out(form == ManifestForm::Pretty ? JsonText::Layout::Pretty
                                              : JsonText::Layout::Compact);
    // About 450 bytes per pretty note entry; one reservation saves the
    // regrowth copies of a large manifest.
    out.reserve(1024 + m.entries.size() * 480 + m.attachments.size() * 200 +
                (m.tasks.size() + m.cards.size()) * 400);
    out.begin_object();
    // Widened to a signed 64-bit number, which holds every 32-bit unsigned value, so the version
    // is written unchanged.
    out.member("manifestVersion", static_cast<std::int64_t>(m.manifest_version));
    out.member("appVersion", m.app_version);
    out.member("device", m.device);
    out.member("generatedAt", m.generated_at);
    // The only list kept when empty, because deserialize_manifest fails without this key.
    list_member(out, "entries", m.entries, true);
    optional_member(out, "hashAlgo", m.hash_algo);
    // The vault is a record of its own, so the key is written first and the overload for VaultMeta
    // adds the object; optional_member serves only plain values.
    if (m.vault) {
        out.key("vault");
        write(out, *m.vault);
    }
    // From here on empty lists disappear. A list that is empty because it could not be read gives
    // the same text as one that has no records; the mark for it stays in memory, where
    // diff_manifests looks at it.
    list_member(out, "attachments", m.attachments, false);
    list_member(out, "projects", m.projects, false);
    list_member(out, "tasks", m.tasks, false);
    list_member(out, "taskCategories", m.task_categories, false);
    list_member(out, "cards", m.cards, false);
    list_member(out, "cardReviewLogs", m.card_review_logs, false);
    list_member(out, "prompts", m.prompts, false);
    list_member(out, "noteTemplates", m.note_templates, false);
    list_member(out, "folders", m.folders, false);
    out.end_object();
    // Takes the finished text out of the writer, so this must come after the closing brace and
    // `out` is not used again.
    return out.take();
}

// Reads the whole document in one walk and returns either a complete manifest or the first error;
// what was read before a failure is discarded. The records own their strings, so `bytes` is needed
// only during the call.
sj::Result<SyncManifestV1> deserialize_manifest(std::string_view bytes) {
    Reader r(bytes);
    SyncManifestV1 m;
    // One counter for the whole document, passed by reference to each list. 300000 notes and
    // 200000 review logs use it up together, and a single folder after them fails. A counter per
    // list would allow many times the limit. The vault does not count.
    std::size_t budget = kMaxManifestRecords;
    auto ok = sj::read_record(
        r, "struct SyncManifestV1", kManifestFields, [&](std::size_t i) -> sj::Result<void> {
            switch (i) {
                case 0:
                    // Any unsigned 32-bit number is accepted and stored. No version is refused
                    // here, so a caller that supports only some has to look at the member itself.
                    return put(m.manifest_version, sj::read_u32(r));
                case 1:
                    return put(m.app_version, sj::read_string(r));
                case 2:
                    return put(m.device, sj::read_string(r));
                case 3:
                    return put(m.generated_at, sj::read_string(r));
                case 4:
                    // The type of the list follows from the function passed, and put assigns it to
                    // the member. A reader for the wrong record type would therefore not compile,
                    // unlike an exchange of two string cases.
                    return put(m.entries, read_list(r, read_note, budget));
                case 5:
                    return put(m.hash_algo, opt_string(r));
                case 6:
                    // A missing key and null both mean that there is no vault. An object must be
                    // complete, or the document fails.
                    return put(m.vault, sj::read_optional(r, read_vault));
                case 7:
                    return put(m.attachments, read_list(r, read_attachment, budget));
                case 8:
                    return put(m.projects, read_list(r, read_project, budget));
                case 9:
                    return put(m.tasks, read_list(r, read_task, budget));
                case 10:
                    return put(m.task_categories, read_list(r, read_category, budget));
                case 11:
                    return put(m.cards, read_list(r, read_card, budget));
                case 12:
                    return put(m.card_review_logs, read_list(r, read_review_log, budget));
                case 13:
                    return put(m.prompts, read_list(r, read_prompt, budget));
                case 14:
                    return put(m.note_templates, read_list(r, read_note_template, budget));
                // Index 15, the folders. A new list needs its own case, its entry in
                // kManifestFields and the shared `budget`, or its records would escape the limit.
                default:
                    return put(m.folders, read_list(r, read_folder, budget));
            }
        });
    if (!ok) return std::unexpected(ok.error());
    // The walk stops at the closing brace of the manifest, so the end of the text has to be
    // checked separately. Without this a valid manifest with other text behind it would pass.
    if (auto end = r.finish(); !end) return std::unexpected(end.error());
    // `unreadable` is still 0 here, so no list of a manifest read from text is marked as
    // unreadable.
    return m;
}

}  // namespace velmora::services::sync_v1::manifest
