// The byte streams an MCP client talks over: newline-delimited JSON-RPC in
// both directions. The in-process pipe and a child's standard input and
// output both take this shape, so one client serves both.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::services::mcp_client {

using Clock = std::chrono::steady_clock;

enum class StreamStatus {
    Ok,
    Closed,    // the other side has gone
    TimedOut,  // the deadline passed first
    TooLong,   // a line longer than the reader's bound
    Failed,    // the system refused
};

class LineStream {
  public:
    virtual ~LineStream() = default;
    // Writes one message and its line break. Callers serialise their writes.
    virtual StreamStatus write_line(std::string_view line, Clock::time_point deadline) = 0;
    // The next line without its line break; only one reader at a time.
    virtual StreamStatus read_line(std::string& line, std::size_t max_bytes,
                                   Clock::time_point deadline) = 0;
    // Ends the stream: the other side sees its input end, and a reader
    // waiting here returns soon after.
    virtual void close() = 0;
};

}  // namespace velmora::services::mcp_client
