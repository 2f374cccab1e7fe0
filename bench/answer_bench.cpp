// Large command answers on their way into a page. Three modes, which
// answer_bench.mjs (run through answer_bench.sh) puts together with the
// program's own path in one run:
//
//   answer_bench --prepare DIR [MiB]
//     builds DIR/app.db with 49 notes of 2 to 8 KB and one of MiB (100 by
//     default) of Chinese and English Markdown, its search indexes settled,
//     and writes the exact answers of the program's commands for it, made by
//     its own dispatcher: DIR/get_note.json (the large note) and
//     DIR/list_notes.json (the page of the list that holds it), and
//     DIR/calls.json (the commands and their arguments).
//
//   answer_bench --native DIR [rounds]
//     the native side alone: get_note and list_notes through the program's
//     dispatcher to their answers' texts, beside the bare SQLite read of the
//     large note's row and get_note's steps (row, answer text; and the way
//     through a JSON tree).
//
//   answer_bench --bare DIR [rounds] [first round]
//     a bare WebKitGTK page (its own ephemeral web context, no shell of
//     ours) receives the same bytes each way a page can, each timed in the
//     page from the request to the parsed value: the text of a script
//     message's reply (whole, in pieces, or escaped to ASCII), a reply
//     value, a fetch of a custom scheme (read as text, with Response.json(),
//     as bytes then decoded, decoded piece by piece as the stream brings
//     them, in requests of 4 or 16 MiB, escaped to ASCII, as UTF-16), and a
//     script the native side runs with the answer in it; beside JSON.parse
//     of the text already in the page. Each way also gives the longest the
//     page's and the native main loop's timers waited meanwhile. The ways
//     alternate in each round; one JSON line per figure on standard output.
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>

#include "bench_support.h"
#include "command_invoker.h"
#include "database/notes.h"
#include "note_corpus.h"
#include "services/search_index.h"
#include "state/app_state.h"

namespace {

namespace fs = std::filesystem;
using bench_support::check;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    check(in.good(), "read " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
}

// ---- --prepare ------------------------------------------------------------------------

// A long note as people write one: the corpus's notes one after the other.
std::string long_body(std::size_t bytes) {
    std::mt19937_64 rng(7);
    std::string body;
    body.reserve(bytes + 8192);
    while (body.size() < bytes) {
        body += note_corpus::make_content(rng);
        body += "\n\n";
    }
    return body;
}

// The application state on DIR/app.db, made when missing.
std::shared_ptr<velmora::state::AppState> open_state(const fs::path& dir) {
    auto state = std::make_shared<velmora::state::AppState>();
    state->data_dir = dir.string();
    auto db = velmora::database::DbHandle::open((dir / "app.db").string());
    check(db.has_value(), "open database");
    state->db = std::move(*db);
    return state;
}

int prepare(const fs::path& dir, std::size_t mib) {
    fs::create_directories(dir);
    auto state = open_state(dir);
    test_support::CommandInvoker invoker;
    invoker.states().manage(state);

    auto create = [&](const std::string& title, const std::string& content) {
        auto r = invoker.call("create_note", {{"input", {{"title", title}, {"content", content}}}});
        check(r.answered_once() && r.answer().ok,
              r.answered_once() ? r.answer().json_text.substr(0, 300) : "no answer");
        return r.answer().value()["id"].get<std::int64_t>();
    };
    for (const auto& row : note_corpus::make_rows(49)) create(row.title, row.content);
    const std::int64_t big = create("长笔记 Long note", long_body(mib * 1024 * 1024));
    // The program would settle these in the background after its start.
    for (int pass = 0; pass < 3; ++pass) {
        auto done = velmora::services::search_index::run_pass(*state->db);
        check(done.has_value(), done ? "" : done.error().display());
    }

    // The page of the list that holds the large note (notes made in the
    // same second keep their order of making).
    nlohmann::json page;
    for (int number = 1; page.is_null(); ++number) {
        const nlohmann::json query = {{"query", {{"page", number}}}};
        auto r = invoker.call("list_notes", query);
        check(r.answered_once() && r.answer().ok, "list_notes");
        const auto items = r.answer().value()["items"];
        check(!items.empty(), "the large note is in no page of the list");
        for (const auto& item : items)
            if (item["id"] == big) page = query;
    }
    const nlohmann::json calls = {{"get_note", {{"id", big}}}, {"list_notes", page}};
    for (const auto& [command, args] : calls.items()) {
        auto r = invoker.call(command, args);
        check(r.answered_once() && r.answer().ok, command);
        bench_support::write_file(dir / (command + ".json"), r.answer().json_text);
        fmt::print("{}: {:.1f} MB\n", command, r.answer().json_text.size() / 1e6);
    }
    bench_support::write_file(dir / "calls.json", calls.dump(2));
    return 0;
}

// ---- --native -------------------------------------------------------------------------

// The native side alone, in this process: each command through the
// program's dispatcher to its answer's text, beside the bare SQLite read of
// the large note's row (every cell copied out) and the steps of get_note:
// the row read and the answer text written from the record, beside the way
// through a JSON tree (the tree, then its answer text); one JSON line per
// figure.
int native(const fs::path& dir, int rounds) {
    auto state = open_state(dir);
    test_support::CommandInvoker invoker;
    invoker.states().manage(state);
    const auto calls = nlohmann::json::parse(read_file(dir / "calls.json"));
    const std::int64_t id = calls["get_note"]["id"].get<std::int64_t>();

    sqlite3* bare = nullptr;
    check(sqlite3_open_v2((dir / "app.db").c_str(), &bare, SQLITE_OPEN_READONLY, nullptr) ==
              SQLITE_OK,
          "open the bare connection");
    auto print = [](const std::string& what, double seconds) {
        std::cout << nlohmann::json{{"side", "native"}, {"way", what}, {"ms", seconds * 1e3}}.dump()
                  << std::endl;
    };
    for (int round = 0; round < rounds; ++round) {
        auto t = bench_support::Clock::now();
        bench_support::step_all(bare, "SELECT * FROM notes WHERE id = ?1", id);
        print("bare SQLite: the note's row", bench_support::seconds_since(t));
        t = bench_support::Clock::now();
        auto note = velmora::database::notes::get_note(*state->db, id);
        check(note && *note, "the note");
        print("database::notes::get_note", bench_support::seconds_since(t));
        {
            t = bench_support::Clock::now();
            auto text = velmora::database::notes::to_json_text(**note);
            print("the note's answer text, written from the record",
                  bench_support::seconds_since(t));
        }
        {
            // The way through a JSON tree, for comparison.
            t = bench_support::Clock::now();
            auto tree = velmora::database::notes::to_json(**note);
            print("the note's JSON tree", bench_support::seconds_since(t));
            t = bench_support::Clock::now();
            auto text = velmora::commands::answer_text(tree);
            print("the tree's answer text", bench_support::seconds_since(t));
        }
        for (const auto& [command, args] : calls.items()) {
            t = bench_support::Clock::now();
            auto r = invoker.call(command, args);
            check(r.answered_once() && r.answer().ok, command);
            print(command + " through the dispatcher", bench_support::seconds_since(t));
        }
    }
    sqlite3_close(bare);
    return 0;
}

// ---- --bare ---------------------------------------------------------------------------

constexpr const char* kScheme = "bench";

constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>bare page</title></head><body><script>
"use strict";
const channel = window.webkit.messageHandlers.bench;
const post = (message) => channel.postMessage(message);
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const url = (file) => "bench://localhost/answer/" + file;
const ways = {
  "reply text": async (file) => {
    try { await post({ kind: "text", file }); } catch (e) { return JSON.parse(e.message); }
    throw new Error("no error reply");
  },
  "reply value": async (file) => JSON.parse(await post({ kind: "value", file })),
  "fetch, text, JSON.parse": async (file) =>
    JSON.parse(await (await fetch(url(file), { cache: "no-store" })).text()),
  "fetch, Response.json()": async (file) => (await fetch(url(file), { cache: "no-store" })).json(),
  "fetch, arrayBuffer, TextDecoder, JSON.parse": async (file) =>
    JSON.parse(new TextDecoder().decode(await (await fetch(url(file), { cache: "no-store" })).arrayBuffer())),
  "fetch, each piece through TextDecoder, JSON.parse": async (file) => {
    const reader = (await fetch(url(file), { cache: "no-store" })).body.getReader();
    const decoder = new TextDecoder();
    const pieces = [];
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      pieces.push(decoder.decode(value, { stream: true }));
    }
    pieces.push(decoder.decode());
    return JSON.parse(pieces.join(""));
  },
  "fetch in pieces of 4 MiB, each through TextDecoder, JSON.parse": (file) => inPieces(file, 4),
  "fetch in pieces of 16 MiB, each through TextDecoder, JSON.parse": (file) => inPieces(file, 16),
  "reply text in pieces of 4 MiB, JSON.parse": (file) => repliedInPieces(file, 4),
  "fetch escaped to ASCII, text, JSON.parse": async (file) =>
    JSON.parse(await (await fetch(url(file + ".ascii"), { cache: "no-store" })).text()),
  "fetch as UTF-16, TextDecoder, JSON.parse": async (file) =>
    JSON.parse(new TextDecoder("utf-16le").decode(await (await fetch(url(file + ".utf16"), { cache: "no-store" })).arrayBuffer())),
  "reply text escaped to ASCII": async (file) => {
    try { await post({ kind: "text", file: file + ".ascii" }); } catch (e) { return JSON.parse(e.message); }
    throw new Error("no error reply");
  },
  "script run by the native side": (file) => new Promise((resolve) => {
    window.__answer = resolve;
    post({ kind: "script", file });
  }),
};
// The pieces in turn, the next asked for when the one before begins to
// arrive, as the program's bridge does.
async function inPieces(file, mib) {
  const size = Number((await (await fetch(url(file + "?size"), { cache: "no-store" })).text()));
  const count = Math.max(1, Math.ceil(size / (mib << 20)));
  const ask = (k) => fetch(url(file) + "?piece=" + k + "&mib=" + mib, { cache: "no-store" });
  const decoder = new TextDecoder();
  const pieces = [];
  let next = ask(0);
  for (let k = 0; k < count; k++) {
    const response = await next;
    if (k + 1 < count) next = ask(k + 1);
    pieces.push(decoder.decode(await response.arrayBuffer(), { stream: k + 1 < count }));
  }
  return JSON.parse(pieces.join(""));
}
// The pieces as replies' texts, each asked for when the one before came.
async function repliedInPieces(file, mib) {
  const pieces = [];
  for (let k = 0; ; k++) {
    let text = null;
    try { await post({ kind: "piece", file, k, mib }); } catch (e) { text = e.message; }
    if (text === "") break;
    pieces.push(text);
  }
  return JSON.parse(pieces.join(""));
}
async function parseOnly(file) {
  const text = await (await fetch(url(file), { cache: "no-store" })).text();
  await pause(100);
  const t = performance.now();
  const value = JSON.parse(text);
  return { ms: performance.now() - t, value };
}
window.runRound = async (files, round) => {
  const names = Object.keys(ways);
  const out = [];
  for (const file of files) {
    for (let k = 0; k < names.length; k++) {
      const way = names[(k + round) % names.length];
      await post({ kind: "mark", file });
      let last = performance.now(), pageGap = 0, running = true;
      const tick = () => {
        const now = performance.now();
        pageGap = Math.max(pageGap, now - last);
        last = now;
        if (running) setTimeout(tick, 1);
      };
      setTimeout(tick, 1);
      const t = performance.now();
      const value = await ways[way](file);
      const ms = performance.now() - t;
      running = false;
      const loopGap = await post({ kind: "gap", file });
      if (value === null || typeof value !== "object") throw new Error(way + ": no object");
      out.push({ way, file, ms, pageGap, loopGap });
      await pause(300);
    }
    const only = await parseOnly(file);
    out.push({ way: "JSON.parse alone", file, ms: only.ms });
    await pause(300);
  }
  return out;
};
window.__ready = true;
</script></body></html>
)HTML";

struct Bare {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::map<std::string, std::string> answers;            // file name -> bytes
    std::map<std::string, std::vector<std::size_t>> cuts;  // where its pieces end
    std::vector<std::string> files;
    // The longest the main loop went without running its ticker since the
    // page's last mark.
    gint64 last_tick = 0, longest_gap = 0;
    int round = 0;
    int end = 3;
    int exit_code = 0;
};

void finish(WebKitURISchemeRequest* request, GBytes* bytes, const char* type) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", type);
    // A local scheme's page is an opaque origin in the fetch's CORS check.
    soup_message_headers_replace(headers, "Access-Control-Allow-Origin", "bench://localhost");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* bare = static_cast<Bare*>(data);
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path == "/index.html") {
        GBytes* bytes = g_bytes_new_static(kPage, std::strlen(kPage));
        finish(request, bytes, "text/html; charset=utf-8");
        g_bytes_unref(bytes);
        return;
    }
    constexpr std::string_view prefix = "/answer/";
    auto found = path.starts_with(prefix) ? bare->answers.find(path.substr(prefix.size()))
                                          : bare->answers.end();
    // "?size": the answer's size; "?piece=K&mib=M": its K-th piece of M MiB.
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* query = std::strchr(uri, '?');
    if (found != bare->answers.end() && query != nullptr) {
        const std::string& text = found->second;
        unsigned long piece = 0, mib = 0;
        if (std::string_view(query) == "?size") {
            auto* size = new std::string(std::to_string(text.size()));
            GBytes* bytes = g_bytes_new_with_free_func(
                size->data(), size->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
                size);
            finish(request, bytes, "text/plain");
            g_bytes_unref(bytes);
            return;
        }
        if (std::sscanf(query, "?piece=%lu&mib=%lu", &piece, &mib) == 2 && mib > 0) {
            const std::size_t length = mib << 20;
            const std::size_t from = std::min(text.size(), piece * length);
            GBytes* bytes =
                g_bytes_new_static(text.data() + from, std::min(length, text.size() - from));
            finish(request, bytes, "application/json; charset=utf-8");
            g_bytes_unref(bytes);
            return;
        }
    }
    if (found == bare->answers.end()) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GBytes* bytes = g_bytes_new_static(found->second.data(), found->second.size());
    finish(request, bytes, "application/json; charset=utf-8");
    g_bytes_unref(bytes);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
    auto* bare = static_cast<Bare*>(data);
    JSCValue* kind_value = jsc_value_object_get_property(message, "kind");
    JSCValue* file_value = jsc_value_object_get_property(message, "file");
    char* kind = jsc_value_to_string(kind_value);
    char* file = jsc_value_to_string(file_value);
    const std::string& answer = bare->answers[file];
    std::string_view k(kind);
    if (k == "mark" || k == "gap") {
        JSCValue* gap = jsc_value_new_number(jsc_value_get_context(message),
                                             static_cast<double>(bare->longest_gap) / 1000.0);
        webkit_script_message_reply_return_value(reply, gap);
        g_object_unref(gap);
        bare->longest_gap = 0;
    } else if (k == "piece") {
        // Piece k of mib MiB, its end moved back to a character's start; the
        // text from there is the next piece's.
        auto number = [&](const char* name) {
            JSCValue* v = jsc_value_object_get_property(message, name);
            auto n = static_cast<std::size_t>(jsc_value_to_double(v));
            g_object_unref(v);
            return n;
        };
        const std::size_t piece = number("k"), length = number("mib") << 20;
        auto& cuts = bare->cuts[file];
        if (piece == 0) cuts = {0};
        std::size_t from = cuts.back(), to = std::min(answer.size(), from + length);
        while (to < answer.size() && (static_cast<unsigned char>(answer[to]) & 0xC0) == 0x80) --to;
        cuts.push_back(to);
        const std::string text = answer.substr(from, to - from);
        webkit_script_message_reply_return_error_message(reply, text.c_str());
    } else if (k == "text") {
        webkit_script_message_reply_return_error_message(reply, answer.c_str());
    } else if (k == "value") {
        GBytes* bytes = g_bytes_new_static(answer.data(), answer.size());
        JSCValue* value = jsc_value_new_string_from_bytes(jsc_value_get_context(message), bytes);
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
        g_bytes_unref(bytes);
    } else {
        JSCValue* none = jsc_value_new_null(jsc_value_get_context(message));
        webkit_script_message_reply_return_value(reply, none);
        g_object_unref(none);
        std::string script = "window.__answer(" + answer + ")";
        webkit_web_view_evaluate_javascript(bare->view, script.data(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }
    g_free(kind);
    g_free(file);
    g_object_unref(kind_value);
    g_object_unref(file_value);
    return TRUE;
}

void next_round(Bare* bare);

void on_round(GObject* view, GAsyncResult* result, gpointer data) {
    auto* bare = static_cast<Bare*>(data);
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value == nullptr) {
        std::cerr << "answer_bench: the round failed: " << (error ? error->message : "?") << "\n";
        if (error) g_error_free(error);
        bare->exit_code = 1;
        gtk_main_quit();
        return;
    }
    char* json = jsc_value_to_json(value, 0);
    for (auto& figure : nlohmann::json::parse(json)) {
        figure["side"] = "bare";
        figure["round"] = bare->round;
        std::cout << figure.dump() << std::endl;
    }
    g_free(json);
    g_object_unref(value);
    ++bare->round;
    next_round(bare);
}

void next_round(Bare* bare) {
    if (bare->round >= bare->end) {
        gtk_main_quit();
        return;
    }
    const std::string body = "return await runRound(files.split(\",\"), round);";
    std::string files;
    for (const auto& f : bare->files) files += (files.empty() ? "" : ",") + f;
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "files", "s", files.c_str());
    g_variant_dict_insert(&dict, "round", "i", bare->round);
    GVariant* arguments = g_variant_dict_end(&dict);
    webkit_web_view_call_async_javascript_function(bare->view, body.c_str(), -1, arguments, nullptr,
                                                   nullptr, nullptr, on_round, bare);
}

gboolean wait_ready(gpointer data) {
    auto* bare = static_cast<Bare*>(data);
    webkit_web_view_evaluate_javascript(
        bare->view, "window.__ready === true", -1, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            auto* bare = static_cast<Bare*>(data);
            JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
            bool ready = value != nullptr && jsc_value_to_boolean(value);
            if (value) g_object_unref(value);
            if (ready)
                next_round(bare);
            else
                g_timeout_add(100, wait_ready, bare);
        },
        bare);
    return G_SOURCE_REMOVE;
}

int bare(const fs::path& dir, int rounds, int first) {
    gtk_init(nullptr, nullptr);
    Bare state;
    state.round = first;
    state.end = first + rounds;
    for (const char* file : {"get_note.json", "list_notes.json"}) {
        std::string text = read_file(dir / file);
        state.answers[std::string(file) + ".ascii"] =
            nlohmann::json::parse(text).dump(-1, ' ', true);
        glong units = 0;
        gunichar2* utf16 =
            g_utf8_to_utf16(text.data(), static_cast<glong>(text.size()), nullptr, &units, nullptr);
        state.answers[std::string(file) + ".utf16"].assign(reinterpret_cast<const char*>(utf16),
                                                           static_cast<std::size_t>(units) * 2);
        g_free(utf16);
        state.answers[file] = std::move(text);
        state.files.push_back(file);
    }
    g_timeout_add(
        2,
        [](gpointer data) -> gboolean {
            auto* bare = static_cast<Bare*>(data);
            const gint64 now = g_get_monotonic_time();
            if (bare->last_tick != 0)
                bare->longest_gap = std::max(bare->longest_gap, now - bare->last_tick);
            bare->last_tick = now;
            return G_SOURCE_CONTINUE;
        },
        &state);

    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context, kScheme, on_request, &state, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_local(security, kScheme);
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "bench",
                                                                           nullptr);
    g_signal_connect(manager, "script-message-with-reply-received::bench", G_CALLBACK(on_message),
                     &state);
    state.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", manager, nullptr));
    state.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(state.window), 800, 600);
    gtk_container_add(GTK_CONTAINER(state.window), GTK_WIDGET(state.view));
    gtk_widget_show_all(state.window);
    webkit_web_view_load_uri(state.view, "bench://localhost/index.html");
    g_timeout_add(100, wait_ready, &state);
    gtk_main();
    gtk_widget_destroy(state.window);
    g_object_unref(manager);
    g_object_unref(context);
    return state.exit_code;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "--prepare" && argc > 2)
            return prepare(argv[2], argc > 3 ? std::stoul(argv[3]) : 100);
        if (mode == "--native" && argc > 2)
            return native(argv[2], argc > 3 ? std::stoi(argv[3]) : 3);
        if (mode == "--bare" && argc > 2)
            return bare(argv[2], argc > 3 ? std::stoi(argv[3]) : 3,
                        argc > 4 ? std::stoi(argv[4]) : 0);
    } catch (const std::exception& e) {
        std::cerr << "answer_bench: " << e.what() << "\n";
        return 1;
    }
    std::cerr << "usage: answer_bench --prepare DIR [MiB] | --bare DIR [rounds] [first round]\n";
    return 2;
}
