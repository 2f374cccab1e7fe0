// One manifest that holds every record kind and exercises every omission
// rule (absent optionals, present empty strings, empty and absent tag
// lists, empty lists left out), shared by the format tests.
#pragma once

#include "services/sync_v1/manifest.h"

namespace sync_model_test {

using namespace velmora::services::sync_v1::manifest;

// Builds one SyncManifestV1 in memory from fixed literals, list by list, and returns it by value.
// No clock or random source is read, so two calls give equal manifests and a test may change its
// copy freely. Records refer to each other by id: task t-1 names project p-1 and category c-1,
// both cards and the review log lead back to k-1 or the full note, and folder f-b sits under f-a.
// Changing an id therefore means changing its references too.
inline SyncManifestV1 sample_manifest() {
    SyncManifestV1 m;
    m.app_version = "0.9.3";
    m.device = "书房-desktop";
    m.generated_at = "2026-03-01 08:30:00";
    m.hash_algo = "v2";
    m.vault = VaultMeta{"c2FsdA==", "v1:verifier"};

    ManifestEntry full;
    full.stable_id = "0b1c2d3e-note-full";
    // Holds a quote, backslash, slash, tab, newline and two control bytes next to Chinese text, so
    // string escaping is exercised in one value. A hex escape takes in each hex digit that follows
    // it, so text added after \x1f must not begin with 0-9 or a-f.
    full.title = "读书笔记 \"quoted\" \\ back/slash\ttab\nline\x01\x1f";
    full.content_hash = "aa11";
    full.updated_at = "2026-02-28 21:00:05";
    full.remote_path = "notes/0b1c2d3e-note-full.md";
    full.folder_path = "Root/A/B";
    full.is_daily = true;
    // Set but empty, while the bare entry below never assigns it: the two states must stay
    // distinct.
    full.daily_date = "";
    full.is_hidden = true;
    full.tags = std::vector<std::string>{"alpha", "标签"};
    full.note_type = "whiteboard";
    full.folder_moved_at = "2026-02-01 10:00:00";
    full.folder_uuid = "f-b";
    full.created_at = "2026-01-01 00:00:00";
    m.entries.push_back(full);

    ManifestEntry bare;
    bare.stable_id = "1-bare";
    bare.title = "";
    bare.content_hash = "bb22";
    bare.updated_at = "2026-02-27 09:00:00";
    bare.remote_path = "notes/1-bare.md";
    bare.tombstone = true;
    bare.encrypted = true;
    m.entries.push_back(bare);

    // Starts as a copy of bare, so the id must be replaced and both flags cleared. The list
    // assigned here is present with no elements; bare has no list assigned.
    ManifestEntry empty_tags = bare;
    empty_tags.stable_id = "2-empty-tags";
    empty_tags.tombstone = false;
    empty_tags.encrypted = false;
    empty_tags.tags = std::vector<std::string>{};
    m.entries.push_back(empty_tags);

    // The same path stands twice on purpose of coverage: a list that merged duplicates would come
    // back one shorter.
    m.attachments.push_back(
        {"e3b0c442", 2048, "image/png", "png", {"vl_assets/a.png", "vl_assets/a.png"}});
    m.attachments.push_back({"ffee", -1, std::nullopt, std::nullopt, {}});

    m.projects.push_back({"p-1", "项目", "ph", "2026-01-02 00:00:00", "desc", "#1677ff",
                          "2026-01-01", std::nullopt, true, -3, false});
    // Mirrors p-1: the description and the two dates swap presence, the colour is an empty string,
    // and both flags flip. The values are positional, so reordering the struct's fields would
    // shift them.
    m.projects.push_back({"p-2", "Bare", "ph2", "2026-01-03 00:00:00", std::nullopt, "",
                          std::nullopt, "2026-12-31", false, 0, true});

    TaskManifestEntry task;
    task.stable_id = "t-1";
    task.title = "Task";
    task.content_hash = "th";
    task.updated_at = "2026-01-04 00:00:00";
    task.description = "d";
    task.priority = 2;
    task.important = true;
    task.status = 1;
    task.due_date = "2026-01-05";
    task.start_date = "2026-01-04";
    task.completed_at = "2026-01-06 12:00:00";
    task.kanban_stage = "doing";
    task.parent_task_uuid = "t-0";
    task.project_uuid = "p-1";
    task.category_uuid = "c-1";
    task.repeat_kind = "weekly";
    task.repeat_interval = 2;
    task.repeat_weekdays = "1,3";
    task.repeat_until = "2026-06-01";
    // Zero is assigned here, whereas bare_task leaves the field untouched.
    task.repeat_count = 0;
    task.remind_before_minutes = 15;
    m.tasks.push_back(task);
    TaskManifestEntry bare_task;
    bare_task.stable_id = "t-2";
    bare_task.title = "Bare task";
    bare_task.content_hash = "th2";
    bare_task.updated_at = "2026-01-04 00:00:01";
    bare_task.tombstone = true;
    m.tasks.push_back(bare_task);

    m.task_categories.push_back({"c-1", "工作", "ch", "#ff0000", "briefcase", 1, std::nullopt});
    m.task_categories.push_back({"c-2", "Sub", "ch2", "", std::nullopt, 0, "c-1"});

    CardManifestEntry card;
    card.stable_id = "k-1";
    card.content_hash = "kh";
    card.updated_at = "2026-01-07 00:00:00";
    card.front = "Q";
    card.back = "A";
    card.deck = "默认";
    card.note_uuid = "0b1c2d3e-note-full";
    card.due = "2026-01-08 00:00:00";
    card.stability = 3.0;
    card.difficulty = 0.35;
    card.elapsed_days = -1;
    // One above the largest 32-bit signed value, 2147483647, so this field needs 64 bits through
    // the whole round trip.
    card.scheduled_days = 2147483648LL;
    card.reps = 4;
    card.lapses = 0;
    card.state = 2;
    card.last_review = "2026-01-07 00:00:00";
    m.cards.push_back(card);
    // A copy keeps the note link and last review of k-1, so both are reset to make them absent.
    // The difficulty 1e16 lies past 2^53, where doubles no longer hold each whole number.
    CardManifestEntry new_card = card;
    new_card.stable_id = "k-2";
    new_card.note_uuid.reset();
    new_card.last_review.reset();
    new_card.stability = 0;
    new_card.difficulty = 1e16;
    new_card.tombstone = true;
    m.cards.push_back(new_card);

    m.card_review_logs.push_back(
        {"r-1", "k-1", 3, 2, "2026-01-08 00:00:00", 1.5e-7, 12.5, 0, 1, 2, "2026-01-07 00:00:00"});

    m.prompts.push_back({"pr-1", "prh", "2026-01-09 00:00:00", "Summarise", "", "{{text}}",
                         "replace", "sparkles", "builtin.summary", 3, true, false});
    m.prompts.push_back({"pr-2", "prh2", "2026-01-09 00:00:01", "", "", "", "", std::nullopt,
                         std::nullopt, 0, false, true});

    m.note_templates.push_back(
        {"nt-1", "nth", "2026-01-10 00:00:00", "Weekly", "", "# {{date}}", false});

    m.folders.push_back(
        {"f-a", "fh", "2026-01-11 00:00:00", "A", std::nullopt, 0, "#00ff00", false});
    // Names f-a, pushed just before it, as parent; the full note's folder_uuid points here.
    m.folders.push_back({"f-b", "fh2", "2026-01-11 00:00:01", "B", "f-a", -2, std::nullopt, true});
    return m;
}

}  // namespace sync_model_test
