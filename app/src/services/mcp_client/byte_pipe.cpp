/*
 * Carries bytes between threads through two ring buffers and cuts them back into lines. Writers
 * and readers of a channel sleep on one condition variable, which every change wakes. A PipeEnd
 * keeps whatever arrived past a newline for its next read.
 */
#include "services/mcp_client/byte_pipe.h"

#include <algorithm>

namespace velmora::services::mcp_client {

StreamStatus ByteChannel::write(std::string_view bytes, Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    const std::size_t capacity = buffer_.size();
    while (!bytes.empty()) {
        if (!changed_.wait_until(lock, deadline, [&] { return closed_ || size_ < capacity; }))
            return StreamStatus::TimedOut;
        if (closed_) return StreamStatus::Closed;
        std::size_t tail = (head_ + size_) % capacity;
        // Only the free run up to the buffer's end is filled per round. With capacity 8, head_ 6
        // and size_ 1, tail is 7 and room 1; the next round starts at index 0.
        std::size_t room = std::min(capacity - size_, capacity - tail);
        std::size_t n = std::min(room, bytes.size());
        std::copy_n(bytes.data(), n, buffer_.begin() + static_cast<std::ptrdiff_t>(tail));
        size_ += n;
        bytes.remove_prefix(n);
        changed_.notify_all();
    }
    return StreamStatus::Ok;
}

StreamStatus ByteChannel::read_some(std::string& out, Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, deadline, [&] { return closed_ || size_ > 0; }))
        return StreamStatus::TimedOut;
    // Tested on size_, not closed_, so bytes buffered before a close are still handed out.
    if (size_ == 0) return StreamStatus::Closed;
    const std::size_t capacity = buffer_.size();
    while (size_ > 0) {
        std::size_t n = std::min(size_, capacity - head_);
        out.append(buffer_, head_, n);
        head_ = (head_ + n) % capacity;
        size_ -= n;
    }
    changed_.notify_all();
    return StreamStatus::Ok;
}

void ByteChannel::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

StreamStatus PipeEnd::write_line(std::string_view line, Clock::time_point deadline) {
    auto status = out_->write(line, deadline);
    if (status != StreamStatus::Ok) return status;
    return out_->write("\n", deadline);
}

StreamStatus PipeEnd::read_line(std::string& line, std::size_t max_bytes,
                                Clock::time_point deadline) {
    line.clear();
    // Bytes already scanned are skipped when more of a long line arrives.
    std::size_t searched = 0;
    while (true) {
        auto end = pending_.find('\n', searched);
        if (end != std::string::npos) {
            // The line stays in pending_, so a repeated call reports TooLong again.
            if (end > max_bytes) return StreamStatus::TooLong;
            line.assign(pending_, 0, end);
            pending_.erase(0, end + 1);
            return StreamStatus::Ok;
        }
        if (pending_.size() > max_bytes) return StreamStatus::TooLong;
        searched = pending_.size();
        auto status = in_->read_some(pending_, deadline);
        // A partial line survives a timeout in pending_, and the next call continues it.
        if (status != StreamStatus::Ok) return status;
    }
}

void PipeEnd::close() {
    out_->close();
    in_->close();
}

std::pair<std::unique_ptr<PipeEnd>, std::unique_ptr<PipeEnd>> make_pipe(std::size_t capacity) {
    // The channels are shared so that either end may be destroyed first.
    auto a_to_b = std::make_shared<ByteChannel>(capacity);
    auto b_to_a = std::make_shared<ByteChannel>(capacity);
    return {std::make_unique<PipeEnd>(b_to_a, a_to_b), std::make_unique<PipeEnd>(a_to_b, b_to_a)};
}

}  // namespace velmora::services::mcp_client
