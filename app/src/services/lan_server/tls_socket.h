// TLS over a connected, non-blocking TCP socket of the LAN server. OpenSSL
// reads the socket itself, and the records it writes collect in a buffer
// that goes out in one send: a request and its answer cost one wake-up of
// the connection's thread and a few system calls, where a stream that hands
// every record to the event loop on its own costs a round through the loop
// per record. Every send passes MSG_NOSIGNAL, so a peer that went away
// never raises SIGPIPE.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <string>
#include <string_view>

namespace velmora::services::lan_server {

class TlsSocket {
  public:
    enum class Step {
        Done,       // the operation completed
        WantRead,   // wait until the socket can be read, then call again
        WantWrite,  // wait until the socket can be written, then call again
        Closed,     // the peer ended the connection
        Failed,     // see failure()
    };

    // Takes the socket (made non-blocking); the TLS server session of
    // `ctx` is made by the first handshake step, so that a connection
    // closed before it costs none.
    TlsSocket(boost::asio::ip::tcp::socket socket, SSL_CTX* ctx);
    ~TlsSocket();
    TlsSocket(const TlsSocket&) = delete;
    TlsSocket& operator=(const TlsSocket&) = delete;

    boost::asio::ip::tcp::socket& socket() { return socket_; }

    // The server side of the handshake; what it writes is left for flush.
    Step handshake();
    // Appends what can be read now to `in`: Done when something was.
    Step read(boost::beast::flat_buffer& in);
    // Encrypts `data` whole into the send buffer (Done or Failed).
    Step encrypt(std::string_view data);
    // Sends what the send buffer holds: Done when it is empty, WantWrite
    // when the socket takes no more now.
    Step flush();
    std::size_t unsent() const { return out_.size() - sent_; }
    // After the handshake: the close notification, sent with what is
    // unsent as far as the socket takes it now (the connection is closed
    // next either way).
    void close_notify();

    // Why the last step failed (OpenSSL's or the system's text).
    const std::string& failure() const { return failure_; }

    // For the socket callbacks of OpenSSL.
    struct Io;

  private:
    Step classify(int result, bool reading);
    bool make_session();

    boost::asio::ip::tcp::socket socket_;
    SSL_CTX* ctx_;
    SSL* ssl_ = nullptr;
    std::string out_;  // records not yet sent
    std::size_t sent_ = 0;
    std::string failure_;
    int read_errno_ = 0;  // of the last failed receive
};

}  // namespace velmora::services::lan_server
