/*
 * Moves single files between the account's folder and memory or the local disk, with calls that
 * block until the transfer ends. The requests go straight to the HTTP client and not through
 * WebDavClient::exchange, so each transfer calls check_transport itself before it sends. When a
 * transfer fails but a status had arrived, that status is looked at before the network error. GET
 * answers are judged by judge_get_status and PUT answers by check_put_response, so uploads fail
 * with the same texts as in the WebDavClient.
 */
#include "services/webdav/snapshot_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "services/webdav/wire.h"

namespace velmora::services::webdav {

namespace {

AppError custom(std::string text) {
    return AppError::custom(std::move(text));
}

std::string errno_text(int err) {
    return std::error_code(err, std::generic_category()).message();
}

// Puts the credentials into the request unconditionally, so call check_transport before sending
// what this returns.
http::HttpRequest request_for(const WebDavClient& client, std::string method,
                              std::string_view name) {
    http::HttpRequest request;
    request.method = std::move(method);
    request.url = snapshot_url(client, name);
    request.headers = auth_headers(client.authorization());
    return request;
}

// The status of a GET: none for 2xx, else the failure the preview and the pull report.
std::optional<AppError> judge_get_status(long status) {
    if (status >= 200 && status < 300) return std::nullopt;
    if (status == 401 || status == 403) return custom(kAuthFailed);
    // The only status with its own error kind, which lets callers tell "nothing pushed yet" from a
    // real failure.
    if (status == 404) return AppError::not_found("云端暂无同步数据，请先推送");
    return custom(fmt::format("下载失败，服务器返回 {}", http::status_display(status)));
}

// Sole owner of one descriptor, with -1 for none. Copying is deleted because two owners would
// close the same number twice.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes now and answers the errno of the close, 0 on success.
    int close() {
        // The number is given up before the result is known, so the destructor won't close it
        // again even if this close fails. By then the system could have handed the same number to
        // another file.
        int rc = ::close(std::exchange(fd_, -1));
        return rc == 0 ? 0 : errno;
    }

  private:
    int fd_;
};

}  // namespace

std::string snapshot_url(const WebDavClient& client, std::string_view name) {
    return client.base_url() + '/' + encode_name(name);
}

Result<std::string> get_file(const WebDavClient& client, std::string_view name,
                             std::size_t max_bytes) {
    TRY(client.check_transport());
    auto request = request_for(client, "GET", name);
    request.max_body_bytes = max_bytes;
    auto result = client.client().block(std::move(request));
    if (result) {
        if (auto failure = judge_get_status(result->status)) return std::unexpected(*failure);
        return std::move(result->body);
    }
    const http::HttpError& error = result.error();
    if (error.status > 0) {
        // For a 2xx this yields nothing, and the failure below then says that the body could not
        // be read.
        if (auto failure = judge_get_status(error.status)) return std::unexpected(*failure);
        return std::unexpected(
            custom(fmt::format("读取响应失败: {}", http::describe_network_error(error))));
    }
    return std::unexpected(
        custom(fmt::format("下载失败: {}", http::describe_network_error(error))));
}

Result<std::uint64_t> download_file(const WebDavClient& client, std::string_view name,
                                    const std::filesystem::path& target) {
    TRY(client.check_transport());
    // The file is made when the first byte of a 2xx body arrives (or after an
    // empty one), so that a refused download leaves nothing behind.
    FileDescriptor fd;
    // The sink can answer only true or false, so the cause of a local error is left here. It is
    // read before `result`, because stopping the transfer is a consequence of it and the network
    // wording would hide the full disk or missing folder.
    std::optional<AppError> local_failure;
    std::uint64_t written = 0;
    auto create = [&]() -> bool {
        // Mode 0600 gives only the owner access, and O_TRUNC drops earlier content, so `written`
        // matches the file's length.
        fd.reset(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (fd.get() < 0) {
            local_failure = custom(fmt::format("创建本地文件失败: {}", errno_text(errno)));
            return false;
        }
        return true;
    };
    auto fail_removing = [&](AppError error) -> Result<std::uint64_t> {
        if (fd.get() >= 0) fd.close();
        // The error_code form does not throw, so a failed removal can't replace the error being
        // reported.
        std::error_code ec;
        std::filesystem::remove(target, ec);
        return std::unexpected(std::move(error));
    };

    auto request = request_for(client, "GET", name);
    // Captures local variables by reference, which works because block() returns only after the
    // transfer is over.
    request.body_sink = [&](const char* data, std::size_t size) -> bool {
        if (fd.get() < 0 && !create()) return false;
        while (size > 0) {
            // write may take less than it was offered: of 10000 bytes it may store 4096, and the
            // loop goes on with the other 5904. An interruption by a signal (EINTR) is retried and
            // is no failure.
            ssize_t w = ::write(fd.get(), data, size);
            if (w < 0) {
                if (errno == EINTR) continue;
                local_failure = custom(fmt::format("写入本地文件失败: {}", errno_text(errno)));
                return false;
            }
            data += w;
            size -= static_cast<std::size_t>(w);
            written += static_cast<std::uint64_t>(w);
        }
        return true;
    };
    auto result = client.client().block(std::move(request));
    if (local_failure) return fail_removing(*local_failure);
    if (!result) {
        const http::HttpError& error = result.error();
        if (error.status > 0) {
            if (auto failure = judge_get_status(error.status)) return fail_removing(*failure);
            return fail_removing(
                custom(fmt::format("下载过程中断: {}", http::describe_network_error(error))));
        }
        return fail_removing(
            custom(fmt::format("下载失败: {}", http::describe_network_error(error))));
    }
    if (auto failure = judge_get_status(result->status)) return fail_removing(*failure);
    // An empty 2xx body never reaches the sink, so the empty file is made here.
    if (fd.get() < 0 && !create()) return fail_removing(*local_failure);
    // Success is reported only after the data has been flushed to the disk. The explicit close
    // below catches errors that appear as late as that, which the destructor would ignore.
    if (::fsync(fd.get()) != 0)
        return fail_removing(custom(fmt::format("落盘失败: {}", errno_text(errno))));
    if (int err = fd.close(); err != 0)
        return fail_removing(custom(fmt::format("落盘失败: {}", errno_text(err))));
    return written;
}

Result<void> upload_file(const WebDavClient& client, std::string_view name,
                         const std::filesystem::path& source) {
    // Shared, because the read callback must keep the file open for as long as the request exists,
    // and a FileDescriptor can't be copied into it.
    auto fd = std::make_shared<FileDescriptor>(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd->get() < 0)
        return std::unexpected(custom(fmt::format("打开待上传文件失败: {}", errno_text(errno))));
    std::error_code ec;
    auto length = std::filesystem::file_size(source, ec);
    if (ec) return std::unexpected(custom(fmt::format("打开待上传文件失败: {}", ec.message())));
    TRY(client.check_transport());

    auto body = std::make_shared<http::BodySource>();
    body->length = length;
    auto offset = std::make_shared<std::uint64_t>(0);
    // The position lives in `offset` and not in the descriptor, so rewinding only needs to set it
    // to 0. A count of 0 means the end of the file, nullopt a read error, and the offset moves
    // only after a successful read.
    body->read = [fd, offset](char* buffer, std::size_t max) -> std::optional<std::size_t> {
        while (true) {
            ssize_t n = ::pread(fd->get(), buffer, max, static_cast<off_t>(*offset));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::nullopt;
            *offset += static_cast<std::uint64_t>(n);
            return static_cast<std::size_t>(n);
        }
    };
    body->rewind = [offset] {
        *offset = 0;
        return true;
    };
    auto request = request_for(client, "PUT", name);
    request.headers.push_back({"Content-Type", "application/octet-stream"});
    request.body_source = std::move(body);
    auto result = client.client().block(std::move(request));
    if (!result) {
        const http::HttpError& error = result.error();
        // An answer that arrived before the transfer broke off is still judged.
        if (error.status >= 300) {
            // Only a status from 300 up gets here. A 2xx seen before the transfer broke off is no
            // proof that the whole file arrived, so it falls through to the network error. The
            // answer's body is not available, so the quoted part stays empty.
            http::HttpResponse answered;
            answered.status = error.status;
            return check_put_response(answered);
        }
        return std::unexpected(
            custom(fmt::format("上传失败: {}", http::describe_network_error(error))));
    }
    return check_put_response(*result);
}

}  // namespace velmora::services::webdav
