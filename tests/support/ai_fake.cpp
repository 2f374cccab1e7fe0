// The AI service fake of ai_fake.h: a raw-socket HTTP/1.1 server, one
// thread per connection, every answer followed by a close (or a reset, or
// silence).
#include "ai_fake.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace velmora::test {

namespace {

using ojson = nlohmann::ordered_json;

// Plays an AI provider on the loopback interface and builds the answers it plays. The accept loop
// hands a connection to its own worker, which reads one request, picks a reply, records the
// request and sends the reply step by step. Scripts, defaults, recorded requests, open sockets,
// workers and the stop flag are shared under one mutex; one condition variable wakes both waiting
// tests and paused replies. start() must run before base_url() is of use, and the destructor calls
// stop(). The free functions turn texts, scripted streams or JSON into replies shaped like the
// OpenAI, Anthropic and Ollama APIs.
constexpr std::size_t kMaxHead = 1 << 20;
// 256 MiB, compared with the declared Content-Length before the body is read, so a larger request
// is refused without buffering it.
constexpr std::size_t kMaxBody = 256u << 20;

// Folds ASCII letters only and so does not depend on the locale; bytes outside A to Z pass through
// unchanged. Used on both sides of header name comparisons, since HTTP header names are
// case-insensitive.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    // A carriage return is dropped at the end only, where a header line could still carry one.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return std::string(text);
}

// The phrase for the status line. A status without an entry gets a neutral word, so a script may
// use any number.
const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 413:
            return "Payload Too Large";
        case 418:
            return "I'm a teapot";
        case 422:
            return "Unprocessable Entity";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 529:
            return "Site Overloaded";
        default:
            return "Status";
    }
}

// Sends all the bytes or returns false. A single send may take only part of them, so the view is
// shortened by what went out and the rest is tried again.
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
        // would by default end the whole test process.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Cuts the query off: "/v1/models?limit=5" becomes "/v1/models". Without a '?' find gives npos,
// and substr then keeps the whole path.
std::string path_only(const std::string& path) {
    return path.substr(0, path.find('?'));
}

// One server-sent event with a name. dump() without an indent escapes line breaks inside strings,
// so the JSON stays on a single data line, and the blank line ends the event.
std::string event(const char* name, const ojson& data) {
    return std::string("event: ") + name + "\ndata: " + data.dump() + "\n\n";
}

std::string data_line(const ojson& data) {
    return "data: " + data.dump() + "\n\n";
}

}  // namespace

// Joins the bytes of the steps and ignores their delays; handle() takes the Content-Length from
// its size.
std::string FakeReply::body() const {
    std::string out;
    for (const auto& step : steps) out += step.bytes;
    return out;
}

// Returns the first header with that name in any letter case, or nullopt when there is none. An
// empty value is still a found header.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    std::string wanted = lower(name);
    for (const auto& [n, v] : headers)
        if (lower(n) == wanted) return v;
    return std::nullopt;
}

// Parses with exceptions turned off, so an empty or malformed body gives a JSON null instead of
// throwing. A body that is literally null looks the same to the caller.
nlohmann::ordered_json RecordedRequest::json() const {
    return ojson::parse(body, nullptr, false).is_discarded() ? ojson(nullptr)
                                                             : ojson::parse(body, nullptr, false);
}

AiFake::AiFake() = default;

AiFake::~AiFake() {
    stop();
}

void AiFake::start() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so several fakes can run side by side; getsockname
    // below finds out which one it was.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 128) != 0)
        throw std::runtime_error("bind/listen failed");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The pipe has to exist before the thread starts, because serve() polls its read end from the
    // first round.
    if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    thread_ = std::thread([this] { serve(); });
}

// Ends the accept loop and the workers, then closes the descriptors. The order matters: the flag
// is set first, blocked threads are woken next, and descriptors are closed only after the joins,
// when no thread uses them any more.
void AiFake::stop() {
    // Covers a fake that was never started and a second call, such as the destructor's after an
    // explicit stop().
    if (listen_fd_ < 0) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Shutdown, not close: it wakes a worker blocked in poll, recv or send, while the
        // descriptor stays the worker's to close in finish().
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    char byte = 1;
    (void)!::write(wake_pipe_[1], &byte, 1);
    // The accept thread is joined before the worker list is taken, so no worker can be added after
    // the swap.
    if (thread_.joinable()) thread_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        // Workers are joined outside the lock. They need the mutex themselves to see the stop flag
        // and to finish, so joining while holding it would deadlock.
        workers.swap(workers_);
    }
    for (auto& w : workers)
        if (w.joinable()) w.join();
    ::close(listen_fd_);
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
    listen_fd_ = -1;
}

std::string AiFake::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

// Queues a one-time answer. Replies for the same method and path are used up in the order they
// were added.
void AiFake::script(std::string method, std::string path, FakeReply reply) {
    std::lock_guard lock(mutex_);
    scripts_[{std::move(method), std::move(path)}].push_back(std::move(reply));
}

// Replaces any earlier default for the key. A default is not used up and serves whenever no
// scripted reply is left.
void AiFake::set_default(std::string method, std::string path, FakeReply reply) {
    std::lock_guard lock(mutex_);
    defaults_[{std::move(method), std::move(path)}] = std::move(reply);
}

// Returns a copy made under the lock, so the caller can walk it while workers go on recording. An
// entry copied before its answer was sent does not have its final answer time yet.
std::vector<RecordedRequest> AiFake::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// The count is the total recorded since the start or the last clear_requests(), not the number of
// new ones: with 2 already recorded, waiting for one more takes a count of 3. Returns false if the
// timeout passes first.
bool AiFake::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void AiFake::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

// Accept loop, run on thread_. It blocks in poll without a timeout, so the byte stop() writes to
// the pipe is what ends it when no client connects.
void AiFake::serve() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Held until the socket and its worker are both listed, so stop() sees either both or
        // neither.
        std::lock_guard lock(mutex_);
        // stop() may have gone through open_fds_ between the poll and this lock. A socket added
        // now would miss its shutdown, so it is closed here instead.
        if (stopping_) {
            ::close(fd);
            return;
        }
        open_fds_.push_back(fd);
        workers_.emplace_back([this, fd] { handle(fd); });
    }
}

// Picks the answer by method and path without the query: first the oldest scripted reply, then the
// default, then the built-in request list, and last a 404 that names the key.
FakeReply AiFake::reply_for(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    std::pair<std::string, std::string> key{request.method, path_only(request.path)};
    if (auto it = scripts_.find(key); it != scripts_.end() && !it->second.empty()) {
        FakeReply reply = std::move(it->second.front());
        it->second.pop_front();
        return reply;
    }
    if (auto it = defaults_.find(key); it != defaults_.end()) return it->second;
    // Lets a client in another process read the record over HTTP. Since handle() records a request
    // only after its reply is chosen, the list does not contain the request that asks for it.
    if (key.second == "/__fake/requests") {
        ojson list = ojson::array();
        for (const auto& r : requests_) {
            // Name and value go in as two-element arrays, not as one object, which keeps repeated
            // headers and their order.
            ojson headers = ojson::array();
            for (const auto& [n, v] : r.headers) headers.push_back({n, v});
            list.push_back(
                {{"method", r.method}, {"path", r.path}, {"headers", headers}, {"body", r.body}});
        }
        return json_reply(200, list);
    }
    // The message repeats method and path, as in "no scripted answer for GET /v1/models", so a
    // forgotten script shows up in the client's error.
    return json_reply(404, {{"error",
                             {{"message", "no scripted answer for " + key.first + " " + key.second},
                              {"type", "not_found"}}}});
}

// Serves one connection on its own worker thread: read the head, read the body, choose and record,
// send, close. Each way out goes through finish(), which makes this thread the one that closes the
// socket.
void AiFake::handle(int fd) {
    auto stopping = [this] {
        std::lock_guard lock(mutex_);
        return stopping_;
    };
    // Reads until the predicate holds on the buffer; false when the peer
    // closed, the fake stops or the limit is passed.
    std::string buffer;
    auto read_more = [&](std::size_t limit) {
        // Checked before reading, so the buffer can end up past the limit by at most one chunk of
        // 65536 bytes.
        if (buffer.size() > limit) return false;
        pollfd p{fd, POLLIN, 0};
        for (;;) {
            if (stopping()) return false;
            // Waits in slices of 100 ms so the stop flag is looked at again even if the peer sends
            // nothing.
            int rc = ::poll(&p, 1, 100);
            if (rc < 0 && errno != EINTR) return false;
            if (rc > 0) break;
        }
        char chunk[65536];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    };

    auto finish = [&](bool reset) {
        {
            std::lock_guard lock(mutex_);
            // Taken off the list before the close below. The kernel may hand the same number out
            // again at once, and stop() would then shut down a descriptor that belongs to someone
            // else.
            open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
        }
        if (reset) {
            // Lingering switched on with a time of zero makes close() send a TCP reset and drop
            // unsent data; the other branch ends the stream in the normal way.
            linger l{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        } else {
            ::shutdown(fd, SHUT_WR);
        }
        ::close(fd);
    };

    std::size_t head_end;
    // The search runs again on the whole buffer after each read, so a blank line split across two
    // reads is still found. A peer that leaves before its head is complete is closed without being
    // recorded.
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos)
        if (!read_more(kMaxHead)) return finish(false);

    RecordedRequest request;
    // A view into buffer, valid only until the next read_more(), whose append may move the bytes.
    // Whatever is needed from the head is therefore copied out before the body is read.
    std::string_view head(buffer.data(), head_end);
    auto first_end = head.find("\r\n");
    std::string_view first = head.substr(0, first_end);
    auto sp1 = first.find(' ');
    auto sp2 = first.find(' ', sp1 + 1);
    request.method = std::string(first.substr(0, sp1));
    // For "GET /v1/models HTTP/1.1" the spaces are at 3 and 14, so the path starts at 4 and has 14
    // - 3 - 1 = 10 characters. The query stays in the recorded path.
    request.path = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    std::size_t content_length = 0;
    // With no line break the request line is the whole head, and starting at its end skips the
    // header loop.
    std::size_t pos = first_end == std::string_view::npos ? head.size() : first_end + 2;
    while (pos < head.size()) {
        auto end = head.find("\r\n", pos);
        if (end == std::string_view::npos) end = head.size();
        std::string_view line = head.substr(pos, end - pos);
        auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string name = trim(line.substr(0, colon));
            std::string value = trim(line.substr(colon + 1));
            if (lower(name) == "content-length") {
                try {
                    // stoull throws on text that is no number or is out of range; that ends the
                    // connection with a reset, and the request is not recorded.
                    content_length = std::stoull(value);
                } catch (const std::exception&) {
                    return finish(true);
                }
            }
            request.headers.emplace_back(std::move(name), std::move(value));
        }
        // Steps over the line break. After the last line this lands past the end of the head,
        // which ends the loop.
        pos = end + 2;
    }
    if (content_length > kMaxBody) return finish(true);
    std::size_t body_start = head_end + 4;
    // Part of the body, or all of it, may have arrived with the head. With body_start 100, a
    // length of 50 and 120 bytes buffered, 20 are there and reading goes on for the other 30.
    // Without a Content-Length the length is 0 and nothing more is read.
    while (buffer.size() - body_start < content_length)
        if (!read_more(body_start + content_length)) return finish(false);
    request.body = buffer.substr(body_start, content_length);

    // Taken once the body is complete, so the answer time covers the scripted delays but not the
    // client's upload.
    const auto received_at = std::chrono::steady_clock::now();
    FakeReply reply = reply_for(request);
    std::size_t index = 0;
    {
        std::lock_guard lock(mutex_);
        // Recorded before the head delay and the sending, so wait_for_requests() can return while
        // the answer is still being held back.
        requests_.push_back(request);
        index = requests_.size() - 1;
    }
    cv_.notify_all();
    auto answered = [&] {
        std::lock_guard lock(mutex_);
        // clear_requests() may have emptied the list while the answer was going out, so the index
        // is checked before the write.
        if (index < requests_.size())
            requests_[index].answer_time = std::chrono::steady_clock::now() - received_at;
    };

    // Waits for a scripted delay and returns true if the answer may go on. stop() cuts the wait
    // short through the condition variable; notifications for new requests wake it too, but the
    // predicate sends it back to waiting.
    auto pause = [&](std::chrono::milliseconds delay) {
        if (delay.count() <= 0) return !stopping();
        std::unique_lock lock(mutex_);
        return !cv_.wait_for(lock, delay, [this] { return stopping_; });
    };

    if (!pause(reply.head_delay)) return finish(true);
    // No reply reuses a connection, and the header says so. A client can then take the close as
    // the end of a body that has no Content-Length.
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                      "\r\nConnection: close\r\n";
    for (const auto& [n, v] : reply.headers) out += n + ": " + v + "\r\n";
    if (reply.content_length)
        out += "Content-Length: " + std::to_string(reply.body().size()) + "\r\n";
    out += "\r\n";
    bool ok = true;
    // Shared by both loops. With delays of 0, 0, 50 and 0 ms, steps 0 and 1 leave together with
    // the head, step 2 follows after 50 ms, and step 3 goes out in a send of its own.
    std::size_t step = 0;
    // Steps without a pause go out with the head in one write.
    while (step < reply.steps.size() && reply.steps[step].delay.count() <= 0)
        out += reply.steps[step++].bytes;
    ok = send_all(fd, out);
    for (; ok && step < reply.steps.size(); ++step) {
        if (!pause(reply.steps[step].delay)) return finish(true);
        ok = send_all(fd, reply.steps[step].bytes);
    }
    // Noted before the silent hold below, so the time a client spends waiting on a silent
    // connection is not counted.
    answered();
    if (ok && reply.end == FakeEnd::Silence) {
        // Holds the connection until the client gives up or the fake stops.
        buffer.clear();
        while (read_more(std::size_t{1} << 20)) buffer.clear();
        return finish(false);
    }
    // A failed send ends up here as well, and the socket is still closed in the scripted way.
    finish(reply.end == FakeEnd::Reset);
}

// ---- answers -------------------------------------------------------------------------

FakeReply json_reply(int status, const nlohmann::ordered_json& body) {
    return text_reply(status, "application/json", body.dump());
}

// One step without a delay, so head and body leave in a single send_all() call, with a
// Content-Length that matches the body.
FakeReply text_reply(int status, std::string content_type, std::string body) {
    FakeReply r;
    r.status = status;
    r.headers.emplace_back("Content-Type", std::move(content_type));
    r.steps.push_back({std::move(body), {}});
    r.content_length = true;
    return r;
}

// Sets no Content-Length, so the client learns the end from an end marker in the pieces or from
// the close. The pieces have no delays and go out together unless the caller sets some on the
// steps.
FakeReply sse_reply(std::vector<std::string> pieces, FakeEnd end) {
    FakeReply r;
    r.headers.emplace_back("Content-Type", "text/event-stream");
    r.headers.emplace_back("Cache-Control", "no-cache");
    for (auto& p : pieces) r.steps.push_back({std::move(p), {}});
    r.end = end;
    return r;
}

// Builds the chunks in the order role, reasoning, text, tool calls, finish reason, usage, end
// marker. The last three depend on the script, so leaving them out gives a stream that breaks off
// early.
std::vector<std::string> openai_stream_events(const ScriptedStream& s) {
    std::vector<std::string> out;
    // Wraps a delta in the fixed chunk envelope. Without a second argument finish_reason is null,
    // which marks the choice as still running.
    auto chunk = [&](ojson delta, ojson finish = nullptr) {
        ojson c = {{"id", "chatcmpl-fake"},
                   {"object", "chat.completion.chunk"},
                   {"created", 1700000000},
                   {"model", s.model},
                   {"choices", ojson::array({{{"index", 0},
                                              {"delta", std::move(delta)},
                                              {"finish_reason", std::move(finish)}}})}};
        out.push_back(data_line(c));
    };
    chunk({{"role", "assistant"}, {"content", ""}});
    for (const auto& r : s.reasoning_pieces) chunk({{"reasoning_content", r}});
    for (const auto& t : s.text_pieces) chunk({{"content", t}});
    for (std::size_t i = 0; i < s.tool_calls.size(); ++i) {
        const auto& call = s.tool_calls[i];
        // Only the first chunk of a call carries its id and name. The argument pieces after it
        // repeat just the index, which is how a client joins them to the right call.
        chunk({{"tool_calls",
                ojson::array({{{"index", i},
                               {"id", call.id},
                               {"type", "function"},
                               {"function", {{"name", call.name}, {"arguments", ""}}}}})}});
        for (const auto& piece : call.argument_pieces)
            chunk({{"tool_calls",
                    ojson::array({{{"index", i}, {"function", {{"arguments", piece}}}}})}});
    }
    if (!s.stop_reason.empty()) chunk(ojson::object(), s.stop_reason);
    // The usage chunk has an empty choices array, so a client must not count on a first choice in
    // every chunk. Counts of 5 and 7 give a total of 12.
    if (s.usage) {
        ojson c = {{"id", "chatcmpl-fake"},
                   {"object", "chat.completion.chunk"},
                   {"created", 1700000000},
                   {"model", s.model},
                   {"choices", ojson::array()},
                   {"usage",
                    {{"prompt_tokens", s.usage->first},
                     {"completion_tokens", s.usage->second},
                     {"total_tokens", s.usage->first + s.usage->second}}}};
        out.push_back(data_line(c));
    }
    if (s.end_marker) out.push_back("data: [DONE]\n\n");
    return out;
}

// Builds named events: message_start, then content blocks one after another, each opened, filled
// and closed before the next, then the stop reason and message_stop if the script has them.
std::vector<std::string> anthropic_stream_events(const ScriptedStream& s) {
    std::vector<std::string> out;
    // Without scripted usage both counts are sent as 0. The input count goes into message_start
    // and the output count into message_delta, so with an empty stop_reason the output count is
    // not sent at all.
    std::uint32_t input = s.usage ? s.usage->first : 0;
    std::uint32_t output = s.usage ? s.usage->second : 0;
    out.push_back(
        event("message_start", {{"type", "message_start"},
                                {"message",
                                 {{"id", "msg_fake"},
                                  {"type", "message"},
                                  {"role", "assistant"},
                                  {"model", s.model},
                                  {"content", ojson::array()},
                                  {"stop_reason", nullptr},
                                  {"stop_sequence", nullptr},
                                  {"usage", {{"input_tokens", input}, {"output_tokens", 1}}}}}}));
    int index = 0;
    // Closes the current block and moves on to the next index. With reasoning, text and one tool
    // call the blocks are 0, 1 and 2; without reasoning the text gets 0.
    auto stop_block = [&] {
        out.push_back(
            event("content_block_stop", {{"type", "content_block_stop"}, {"index", index}}));
        ++index;
    };
    if (!s.reasoning_pieces.empty()) {
        out.push_back(event("content_block_start",
                            {{"type", "content_block_start"},
                             {"index", index},
                             {"content_block", {{"type", "thinking"}, {"thinking", ""}}}}));
        for (const auto& r : s.reasoning_pieces)
            out.push_back(event("content_block_delta",
                                {{"type", "content_block_delta"},
                                 {"index", index},
                                 {"delta", {{"type", "thinking_delta"}, {"thinking", r}}}}));
        // A thinking block ends with a signature delta, after the last piece of reasoning and
        // before the block is closed.
        out.push_back(event("content_block_delta",
                            {{"type", "content_block_delta"},
                             {"index", index},
                             {"delta", {{"type", "signature_delta"}, {"signature", "c2ln"}}}}));
        stop_block();
    }
    if (!s.text_pieces.empty()) {
        out.push_back(
            event("content_block_start", {{"type", "content_block_start"},
                                          {"index", index},
                                          {"content_block", {{"type", "text"}, {"text", ""}}}}));
        // A ping in the middle of an open block, which the client has to pass over without losing
        // the block's state.
        out.push_back(event("ping", {{"type", "ping"}}));
        for (const auto& t : s.text_pieces)
            out.push_back(
                event("content_block_delta", {{"type", "content_block_delta"},
                                              {"index", index},
                                              {"delta", {{"type", "text_delta"}, {"text", t}}}}));
        stop_block();
    }
    for (const auto& call : s.tool_calls) {
        out.push_back(event("content_block_start", {{"type", "content_block_start"},
                                                    {"index", index},
                                                    {"content_block",
                                                     {{"type", "tool_use"},
                                                      {"id", call.id},
                                                      {"name", call.name},
                                                      {"input", ojson::object()}}}}));
        // Each piece is a fragment of JSON text, not a value of its own; the arguments can be
        // parsed only when the pieces are joined at the end of the block.
        for (const auto& piece : call.argument_pieces)
            out.push_back(
                event("content_block_delta",
                      {{"type", "content_block_delta"},
                       {"index", index},
                       {"delta", {{"type", "input_json_delta"}, {"partial_json", piece}}}}));
        stop_block();
    }
    if (!s.stop_reason.empty())
        out.push_back(
            event("message_delta",
                  {{"type", "message_delta"},
                   {"delta", {{"stop_reason", s.stop_reason}, {"stop_sequence", nullptr}}},
                   {"usage", {{"output_tokens", output}}}}));
    if (s.end_marker) out.push_back(event("message_stop", {{"type", "message_stop"}}));
    return out;
}

// One JSON object per line, without event framing. Only text pieces, stop reason, usage and end
// marker of the script are used here; reasoning and tool calls are left out.
std::vector<std::string> ollama_stream_lines(const ScriptedStream& s) {
    std::vector<std::string> out;
    for (const auto& t : s.text_pieces)
        out.push_back(ojson{{"model", s.model},
                            {"created_at", "2025-01-01T00:00:00Z"},
                            {"message", {{"role", "assistant"}, {"content", t}}},
                            {"done", false}}
                          .dump() +
                      "\n");
    if (s.end_marker) {
        ojson last = {{"model", s.model},
                      {"created_at", "2025-01-01T00:00:00Z"},
                      {"message", {{"role", "assistant"}, {"content", ""}}},
                      {"done", true},
                      {"done_reason", s.stop_reason.empty() ? "stop" : s.stop_reason},
                      {"total_duration", 1000}};
        if (s.usage) {
            last["prompt_eval_count"] = s.usage->first;
            last["eval_count"] = s.usage->second;
        }
        out.push_back(last.dump() + "\n");
    }
    return out;
}

FakeReply openai_models_reply(const std::vector<std::string>& ids) {
    ojson data = ojson::array();
    for (const auto& id : ids)
        data.push_back(
            {{"id", id}, {"object", "model"}, {"created", 1700000000}, {"owned_by", "fake"}});
    return json_reply(200, {{"object", "list"}, {"data", data}});
}

FakeReply anthropic_models_reply(const std::vector<std::string>& ids) {
    ojson data = ojson::array();
    for (const auto& id : ids)
        data.push_back({{"type", "model"},
                        {"id", id},
                        {"display_name", id},
                        {"created_at", "2025-01-01T00:00:00Z"}});
    // An empty list gives null for both ids. The check is needed because front() and back() on an
    // empty vector are undefined.
    return json_reply(200, {{"data", data},
                            {"has_more", false},
                            {"first_id", ids.empty() ? ojson(nullptr) : ojson(ids.front())},
                            {"last_id", ids.empty() ? ojson(nullptr) : ojson(ids.back())}});
}

FakeReply ollama_tags_reply(const std::vector<std::string>& names) {
    ojson models = ojson::array();
    for (const auto& n : names)
        models.push_back(
            {{"name", n}, {"model", n}, {"modified_at", "2025-01-01T00:00:00Z"}, {"size", 1}});
    return json_reply(200, {{"models", models}});
}

// The non-streamed form: the whole text in one message with fixed token counts, where 5 + 7 gives
// the total of 12.
FakeReply openai_chat_reply(std::string_view text, std::string_view model) {
    return json_reply(
        200, {{"id", "chatcmpl-fake"},
              {"object", "chat.completion"},
              {"created", 1700000000},
              {"model", model},
              {"choices", ojson::array({{{"index", 0},
                                         {"message", {{"role", "assistant"}, {"content", text}}},
                                         {"finish_reason", "stop"}}})},
              {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 7}, {"total_tokens", 12}}}});
}

FakeReply anthropic_chat_reply(std::string_view text, std::string_view model) {
    return json_reply(200, {{"id", "msg_fake"},
                            {"type", "message"},
                            {"role", "assistant"},
                            {"model", model},
                            {"content", ojson::array({{{"type", "text"}, {"text", text}}})},
                            {"stop_reason", "end_turn"},
                            {"stop_sequence", nullptr},
                            {"usage", {{"input_tokens", 5}, {"output_tokens", 7}}}});
}

FakeReply ollama_chat_reply(std::string_view text, std::string_view model) {
    return json_reply(200, {{"model", model},
                            {"created_at", "2025-01-01T00:00:00Z"},
                            {"message", {{"role", "assistant"}, {"content", text}}},
                            {"done", true},
                            {"done_reason", "stop"}});
}

// The type is the same for every status, so a client can tell the errors apart only by status and
// message.
FakeReply openai_error_reply(int status, std::string_view message) {
    return json_reply(status,
                      {{"error", {{"message", message}, {"type", "invalid_request_error"}}}});
}

// ---- scripts as JSON -----------------------------------------------------------------

FakeReply reply_from_json(const nlohmann::json& j) {
    FakeReply r;
    // Missing keys fall back to defaults, so an empty object gives a 200 with no headers and no
    // body that is closed at once. A value of the wrong type makes the JSON library throw.
    r.status = j.value("status", 200);
    if (auto h = j.find("headers"); h != j.end() && h->is_object())
        for (auto it = h->begin(); it != h->end(); ++it)
            r.headers.emplace_back(it.key(), it.value().get<std::string>());
    if (auto s = j.find("steps"); s != j.end() && s->is_array())
        for (const auto& step : *s)
            r.steps.push_back(
                {step.value("bytes", ""), std::chrono::milliseconds(step.value("delay_ms", 0))});
    std::string end = j.value("end", "close");
    // Any word other than "reset" or "silence" counts as a normal close.
    r.end = end == "reset" ? FakeEnd::Reset : end == "silence" ? FakeEnd::Silence : FakeEnd::Close;
    r.content_length = j.value("content_length", false);
    r.head_delay = std::chrono::milliseconds(j.value("head_delay_ms", 0));
    return r;
}

// Writes the keys that reply_from_json() reads, with delays in milliseconds.
nlohmann::json reply_to_json(const FakeReply& r) {
    nlohmann::json j;
    j["status"] = r.status;
    j["headers"] = nlohmann::json::object();
    // Headers become an object here, so of several with the same name only the last value is kept.
    for (const auto& [n, v] : r.headers) j["headers"][n] = v;
    j["steps"] = nlohmann::json::array();
    for (const auto& s : r.steps)
        j["steps"].push_back({{"bytes", s.bytes}, {"delay_ms", s.delay.count()}});
    j["end"] = r.end == FakeEnd::Reset ? "reset" : r.end == FakeEnd::Silence ? "silence" : "close";
    j["content_length"] = r.content_length;
    j["head_delay_ms"] = r.head_delay.count();
    return j;
}

}  // namespace velmora::test
