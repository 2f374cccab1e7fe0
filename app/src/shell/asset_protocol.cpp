// Serves files of the asset scope. The scope check (asset_scope.h) works on
// canonical paths; the file is then opened without following a final
// symlink and its descriptor is checked to name that same canonical path,
// so a path swapped between check and open is refused too.
#include "shell/asset_protocol.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <climits>
#include <string>

#include "shell/app_scheme.h"
#include "shell/asset_scope.h"
#include "shell/shell_app.h"
#include "vl_core/log.h"

namespace velmora::shell {

namespace {

// Each request goes through on_request, which narrows it in steps: method, URI to path, scope
// check, checked open, Range header, answer. Each failing step answers at once with an error
// status, so later steps can rely on the earlier ones. Every answer is sent by finish, directly or
// through finish_status, and a request must reach it exactly once. Responses may be read after
// on_request has returned, so the bodies are GLib streams that own their file descriptor or
// buffer. The shared state is the ShellApp, handed over at registration and asked for its asset
// scope.
constexpr const char* kLogTarget = "velmora_lib::shell::asset_protocol";
constexpr std::string_view kPrefix = "asset://localhost/";
// The most one range response holds in memory; the reader asks again for
// the rest.
constexpr std::uint64_t kMaxRangeBytes = 8 * 1024 * 1024;

// Returns a header set that the caller owns until it passes it to finish or finish_status, or
// unrefs it. The Expose-Headers entry lets a script on the app's origin read the range headers of
// what is a cross-origin response for it.
SoupMessageHeaders* base_headers() {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Access-Control-Allow-Origin",
                                 std::string(kAppOrigin).c_str());
    soup_message_headers_replace(headers, "Access-Control-Expose-Headers",
                                 "Content-Range, Accept-Ranges, Content-Length");
    return headers;
}

// Consumes `headers` but not `stream`: the caller keeps its own stream reference and drops it
// afterwards. An empty `content_type` leaves the type unset, as the error answers need.
void finish(WebKitURISchemeRequest* request, GInputStream* stream, gint64 length, int status,
            const char* reason, const std::string& content_type, SoupMessageHeaders* headers) {
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
    if (!content_type.empty()) {
        webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
        soup_message_headers_replace(headers, "Content-Type", content_type.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

// Answers with an empty body. Headers that are passed in are consumed; with none, a fresh base set
// is made, so error answers carry the cross-origin headers too.
void finish_status(WebKitURISchemeRequest* request, int status, const char* reason,
                   SoupMessageHeaders* headers = nullptr) {
    GInputStream* empty = g_memory_input_stream_new();
    finish(request, empty, 0, status, reason, "", headers ? headers : base_headers());
    g_object_unref(empty);
}

// Guesses from the name alone, since no file data is passed in; a wrong extension therefore gives
// a wrong type. Both GLib strings are owned here, and g_free accepts null.
std::string mime_type_of(const std::string& path) {
    gboolean uncertain = FALSE;
    char* type = g_content_type_guess(path.c_str(), nullptr, 0, &uncertain);
    char* mime = type ? g_content_type_get_mime_type(type) : nullptr;
    std::string out = mime ? mime : "application/octet-stream";
    g_free(mime);
    g_free(type);
    return out;
}

// The file's descriptor when it still is the checked canonical path.
int open_checked(const std::string& canonical) {
    // O_NOFOLLOW guards just the last component; a folder replaced by a symlink further up is
    // caught by the comparison with the /proc/self/fd link below.
    int fd = ::open(canonical.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    char link[64];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    char actual[PATH_MAX];
    // readlink adds no terminator, so the comparison uses the returned length.
    ssize_t n = ::readlink(link, actual, sizeof(actual) - 1);
    if (n <= 0 || std::string_view(actual, static_cast<std::size_t>(n)) != canonical) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::optional<std::string> requested_path(std::string_view uri) {
    if (!uri.starts_with(kPrefix)) return std::nullopt;
    std::string_view encoded = uri.substr(kPrefix.size());
    // The cut comes before decoding, so a file name holding an encoded `%3F` or `%23` keeps its
    // question mark or hash.
    if (auto cut = encoded.find_first_of("?#"); cut != std::string_view::npos)
        encoded = encoded.substr(0, cut);
    auto decoded = percent_decode(encoded);
    if (!decoded) return std::nullopt;
    if (!decoded->starts_with('/')) decoded->insert(decoded->begin(), '/');
    return decoded;
}

void on_request(WebKitURISchemeRequest* request, gpointer user_data) {
    auto* app = static_cast<ShellApp*>(user_data);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    // A null method passes as if it were GET.
    if (method != nullptr && g_strcmp0(method, "GET") != 0 && g_strcmp0(method, "HEAD") != 0) {
        finish_status(request, 405, "Method Not Allowed");
        return;
    }
    auto path = requested_path(webkit_uri_scheme_request_get_uri(request));
    if (!path) {
        finish_status(request, 400, "Bad Request");
        return;
    }
    auto file = app->asset_scope().resolve(*path);
    if (!file) {
        switch (file.error()) {
            case AssetScope::Refusal::Forbidden:
                vl_core::log::debug(kLogTarget, "[shell] asset outside the scope refused");
                finish_status(request, 403, "Forbidden");
                return;
            case AssetScope::Refusal::BadRequest:
                finish_status(request, 400, "Bad Request");
                return;
            case AssetScope::Refusal::NotFound:
                finish_status(request, 404, "Not Found");
                return;
        }
    }

    std::string canonical = file->string();
    int fd = open_checked(canonical);
    struct stat st {};
    // The type is checked again on the open descriptor, because resolve looked at the path earlier
    // and the size used below must belong to the file that is read.
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        finish_status(request, 404, "Not Found");
        return;
    }
    auto size = static_cast<std::uint64_t>(st.st_size);
    std::string content_type = mime_type_of(canonical);

    std::optional<std::string_view> range_header;
    SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* range_text =
        request_headers ? soup_message_headers_get_one(request_headers, "Range") : nullptr;
    if (range_text != nullptr) range_header = range_text;
    RangeAnswer range = answer_range(range_header, size, kMaxRangeBytes);

    // From here on this function owns `headers`, so each way out must hand them over or unref
    // them.
    SoupMessageHeaders* headers = base_headers();
    soup_message_headers_replace(headers, "Accept-Ranges", "bytes");

    if (range.outcome == RangeOutcome::Unsatisfiable) {
        ::close(fd);
        soup_message_headers_replace(headers, "Content-Range",
                                     fmt::format("bytes */{}", size).c_str());
        finish_status(request, 416, "Range Not Satisfiable", headers);
        return;
    }
    if (range.outcome == RangeOutcome::Partial) {
        // Both ends are inclusive, hence the + 1. For `bytes=0-` on a 20 MiB file the range is 0
        // to 8388607, so length is 8388608, exactly kMaxRangeBytes.
        std::uint64_t length = range.range.last - range.range.first + 1;
        // On the heap because the stream reads it after this function has returned; the GBytes
        // below frees it.
        auto* buffer = new std::string(length, '\0');
        std::uint64_t done = 0;
        while (done < length) {
            // pread may return fewer bytes than asked, so the loop goes on from `done`.
            ssize_t n = ::pread(fd, buffer->data() + done, length - done,
                                static_cast<off_t>(range.range.first + done));
            if (n < 0 && errno == EINTR) continue;
            // Zero is the end of the file and a negative value an error; either way the bytes read
            // so far are still sent.
            if (n <= 0) break;
            done += static_cast<std::uint64_t>(n);
        }
        ::close(fd);
        buffer->resize(done);  // a file that shrank meanwhile
        if (done == 0) {
            delete buffer;
            // finish_status makes its own headers here, so the partial set has to be released
            // first.
            soup_message_headers_unref(headers);
            finish_status(request, 404, "Not Found");
            return;
        }
        // Built from `done`, not from the requested end, so that header and body agree after a
        // short read.
        soup_message_headers_replace(
            headers, "Content-Range",
            fmt::format("bytes {}-{}/{}", range.range.first, range.range.first + done - 1, size)
                .c_str());
        // The free function receives the string object itself, not its data pointer, and runs when
        // the last reference to the bytes goes.
        GBytes* bytes = g_bytes_new_with_free_func(
            buffer->data(), buffer->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
            buffer);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        finish(request, stream, static_cast<gint64>(done), 206, "Partial Content", content_type,
               headers);
        g_object_unref(stream);
        return;
    }

    // TRUE makes the stream own the descriptor, so this path must not close it.
    GInputStream* stream = g_unix_input_stream_new(fd, TRUE);
    finish(request, stream, static_cast<gint64>(size), 200, "OK", content_type, headers);
    g_object_unref(stream);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context, ShellApp& app) {
    // `app` is passed as a bare pointer without a destroy function, so it must outlive the
    // context's use of the scheme.
    webkit_web_context_register_uri_scheme(context, kAssetScheme, on_request, &app, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
    webkit_security_manager_register_uri_scheme_as_local(security, kAssetScheme);
}

}  // namespace velmora::shell
