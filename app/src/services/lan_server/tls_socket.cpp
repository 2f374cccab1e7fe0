/*
 * Runs server-side TLS over a non-blocking socket by giving OpenSSL a custom BIO whose reads call
 * recv and whose writes append to out_. The handshake, read and encrypt steps therefore send
 * nothing themselves; flush sends out_ from the offset sent_ onward. A caller repeats handshake
 * until it is Done, then reads and encrypts, flushing what each step left and waiting on the
 * socket as the returned Step tells. Both handshake and read clear the error queue and read_errno_
 * first, so that classify judges that one call alone.
 */
#include "services/lan_server/tls_socket.h"

#include <openssl/err.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace velmora::services::lan_server {

namespace {

// What the send buffer may hold before it is sent and shrunk again.
constexpr std::size_t kCompactAbove = 256 * 1024;

// Empties this thread's OpenSSL error queue, oldest entry first, joined by "; ". The text is empty
// when nothing was queued.
std::string openssl_errors() {
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text;
}

}  // namespace

// The BIO between OpenSSL and the socket: reads receive from the socket,
// writes append to the TlsSocket's send buffer.
struct TlsSocket::Io {
    // Takes all bytes every time, so OpenSSL never has to retry a write because the socket is
    // full; that wait is left to flush.
    static int write(BIO* bio, const char* data, int size) {
        auto* self = static_cast<TlsSocket*>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        self->out_.append(data, static_cast<std::size_t>(size));
        return size;
    }

    // Returns 0 at the end of the stream with read_errno_ untouched, which is how classify tells
    // an ended connection from a failed receive. The retry flag turns an empty socket into
    // SSL_ERROR_WANT_READ; without it the same -1 would count as a fatal error.
    static int read(BIO* bio, char* data, int size) {
        auto* self = static_cast<TlsSocket*>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        ssize_t n;
        do n = ::recv(self->socket_.native_handle(), data, static_cast<std::size_t>(size), 0);
        while (n < 0 && errno == EINTR);
        if (n < 0) {
            self->read_errno_ = errno;
            if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
            return -1;
        }
        return static_cast<int>(n);
    }

    // The handshake flushes its BIO and stalls unless that reports success, so a flush answers 1
    // although nothing is sent here. Every other command answers 0.
    static long ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

    static int create(BIO* bio) {
        BIO_set_init(bio, 1);
        return 1;
    }

    static BIO_METHOD* method() {
        // Built once, on first use, and shared by all sessions; the initialization of a local
        // static is thread-safe.
        static BIO_METHOD* m = [] {
            BIO_METHOD* made =
                BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velmora lan socket");
            BIO_meth_set_write(made, &Io::write);
            BIO_meth_set_read(made, &Io::read);
            BIO_meth_set_ctrl(made, &Io::ctrl);
            BIO_meth_set_create(made, &Io::create);
            return made;
        }();
        return m;
    }
};

TlsSocket::TlsSocket(boost::asio::ip::tcp::socket socket, SSL_CTX* ctx)
    : socket_(std::move(socket)), ctx_(ctx) {
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
}

bool TlsSocket::make_session() {
    ssl_ = SSL_new(ctx_);
    if (ssl_ == nullptr) {
        failure_ = openssl_errors();
        return false;
    }
    BIO* bio = BIO_new(Io::method());
    // The BIO keeps a raw pointer to this object, which holds because TlsSocket can be neither
    // copied nor moved.
    BIO_set_data(bio, this);
    // The session now owns the BIO. Passing the same one for both directions hands over a single
    // reference, so SSL_free releases it once.
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_accept_state(ssl_);
    return true;
}

TlsSocket::~TlsSocket() {
    if (ssl_ != nullptr) SSL_free(ssl_);
}

TlsSocket::Step TlsSocket::classify(int result, bool reading) {
    int error = SSL_get_error(ssl_, result);
    switch (error) {
        case SSL_ERROR_WANT_READ:
            return Step::WantRead;
        case SSL_ERROR_WANT_WRITE:
            return Step::WantWrite;
        case SSL_ERROR_ZERO_RETURN:
            return Step::Closed;
        case SSL_ERROR_SYSCALL:
            // The end of the stream without a close notification (or a
            // reset) when reading; anything else is a failure.
            if (ERR_peek_error() == 0) {
                // A read_errno_ of 0 means recv saw the end of the stream. That and ECONNRESET are
                // a peer leaving, while ETIMEDOUT, for example, is a failure with its system text.
                if (reading && (read_errno_ == 0 || read_errno_ == ECONNRESET)) return Step::Closed;
                failure_ = read_errno_ != 0 ? std::strerror(read_errno_) : "连接已断开";
                return Step::Failed;
            }
            [[fallthrough]];
        default:
            failure_ = openssl_errors();
            if (failure_.empty()) failure_ = "TLS 错误 " + std::to_string(error);
            return Step::Failed;
    }
}

// WantRead can come back with handshake records still in out_. They must be flushed before waiting
// for the socket, or both sides wait for each other.
TlsSocket::Step TlsSocket::handshake() {
    if (ssl_ == nullptr && !make_session()) return Step::Failed;
    ERR_clear_error();
    read_errno_ = 0;
    int result = SSL_do_handshake(ssl_);
    if (result == 1) return Step::Done;
    Step step = classify(result, true);
    // A peer that leaves in the middle of the handshake failed it.
    if (step == Step::Closed) {
        failure_ = "连接在握手完成前断开";
        return Step::Failed;
    }
    return step;
}

TlsSocket::Step TlsSocket::read(boost::beast::flat_buffer& in) {
    ERR_clear_error();
    read_errno_ = 0;
    // 16 KiB is the most plaintext one TLS record carries. The prepared space joins the buffer
    // only through commit, so a step that read nothing leaves its contents unchanged.
    auto space = in.prepare(16 * 1024);
    int result = SSL_read(ssl_, space.data(), static_cast<int>(space.size()));
    if (result > 0) {
        in.commit(static_cast<std::size_t>(result));
        return Step::Done;
    }
    return classify(result, true);
}

TlsSocket::Step TlsSocket::encrypt(std::string_view data) {
    // Storage is reused only once everything in it was sent. After a partial flush, new records
    // are appended behind the unsent ones, which keeps the TLS record order.
    if (sent_ == out_.size()) {
        out_.clear();
        sent_ = 0;
    }
    while (!data.empty()) {
        ERR_clear_error();
        int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30));
        int result = SSL_write(ssl_, data.data(), chunk);
        if (result <= 0) {
            // The buffer takes every record, so only a failure ends here.
            classify(result, false);
            if (failure_.empty()) failure_ = "TLS 写入失败";
            return Step::Failed;
        }
        data.remove_prefix(static_cast<std::size_t>(result));
    }
    return Step::Done;
}

void TlsSocket::close_notify() {
    // Calling SSL_shutdown during a handshake is an error, so an unfinished session is left
    // without a notification.
    if (ssl_ == nullptr || !SSL_is_init_finished(ssl_)) return;
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
    flush();
}

TlsSocket::Step TlsSocket::flush() {
    // With 300,000 bytes held and 200,000 taken by the socket, sent_ becomes 200,000, the step is
    // WantWrite, and the next call resumes at that offset.
    while (sent_ < out_.size()) {
        ssize_t n =
            ::send(socket_.native_handle(), out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            failure_ = std::strerror(errno);
            return Step::Failed;
        }
        sent_ += static_cast<std::size_t>(n);
    }
    if (sent_ == out_.size()) {
        out_.clear();
        // clear keeps the capacity, so without this one large answer would pin its memory for as
        // long as the connection lasts.
        if (out_.capacity() > kCompactAbove) out_.shrink_to_fit();
        sent_ = 0;
        return Step::Done;
    }
    return Step::WantWrite;
}

}  // namespace velmora::services::lan_server
