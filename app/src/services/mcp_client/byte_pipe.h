// An in-memory duplex byte pipe: two ends, each direction a bounded buffer
// whose writer waits while it is full. The desktop program's own MCP server
// and client talk over one, as a child's server would over its standard
// input and output.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "services/mcp_client/line_stream.h"

namespace velmora::services::mcp_client {

// One direction: a ring buffer of fixed capacity.
class ByteChannel {
  public:
    explicit ByteChannel(std::size_t capacity) : buffer_(capacity, '\0') {}

    // Copies all of `bytes` in, waiting for room; Closed once either side
    // closed the channel.
    StreamStatus write(std::string_view bytes, Clock::time_point deadline);
    // Appends what is there (at least one byte) to `out`; Closed when the
    // writer closed and everything was read.
    StreamStatus read_some(std::string& out, Clock::time_point deadline);
    void close();

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string buffer_;    // GUARDED_BY(mutex_)
    std::size_t head_ = 0;  // GUARDED_BY(mutex_): next byte to read
    std::size_t size_ = 0;  // GUARDED_BY(mutex_)
    bool closed_ = false;   // GUARDED_BY(mutex_)
};

// One end: reads one channel, writes the other.
class PipeEnd final : public LineStream {
  public:
    PipeEnd(std::shared_ptr<ByteChannel> in, std::shared_ptr<ByteChannel> out)
        : in_(std::move(in)), out_(std::move(out)) {}
    ~PipeEnd() override { close(); }

    StreamStatus write_line(std::string_view line, Clock::time_point deadline) override;
    StreamStatus read_line(std::string& line, std::size_t max_bytes,
                           Clock::time_point deadline) override;
    void close() override;

  private:
    std::shared_ptr<ByteChannel> in_;
    std::shared_ptr<ByteChannel> out_;
    std::string pending_;  // read past the last line handed out
};

// The two ends of a new pipe, `capacity` bytes per direction.
std::pair<std::unique_ptr<PipeEnd>, std::unique_ptr<PipeEnd>> make_pipe(std::size_t capacity);

}  // namespace velmora::services::mcp_client
