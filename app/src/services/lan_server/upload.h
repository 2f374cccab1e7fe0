// A request body of the LAN API as it arrives: held in memory up to one
// chunk, then written (on the blocking pool) to a temporary file in the
// vault's staging folder, so that a connection holds at most a chunk of any
// body however long it is, and the server's memory does not grow with the
// number of clients that upload at once. The temporary file goes with the
// upload unless it was moved into place.
#pragma once

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "error.h"
#include "util/file_beneath.h"

namespace vl_core {
class Sha256;
}

namespace velmora::services::lan_server {

// The folder of the vault where bodies are written while they arrive;
// whatever is in it when a server starts was left by an earlier one.
inline constexpr const char* kStagingFolder = ".vl-incoming";

class Upload {
  public:
    Upload();
    Upload(Upload&& other) noexcept;
    Upload& operator=(Upload&& other) noexcept;
    ~Upload();

    // On the connection's thread (the body reader).
    void append(const char* data, std::size_t size) { pending_.append(data, size); }
    std::size_t pending() const { return pending_.size(); }
    std::uint64_t size() const { return written_ + pending_.size(); }

    // On the blocking pool: writes what is held in memory to the temporary
    // file, which is made in `staging` on first use.
    Result<void> spill(const std::filesystem::path& staging);
    // On the blocking pool: the whole body (read back from its file when it
    // was spilled).
    Result<std::string> bytes();
    // On the blocking pool: spills the rest and answers the SHA-256 of the
    // whole body (lower-case hex); the file is then complete.
    Result<std::string> complete_file(const std::filesystem::path& staging);
    // After complete_file: moves the file to `rel_path` beneath `root`, its
    // folders made when missing. A file replaced there is flushed first; a
    // new one reaches the disk with the next manifest, which flushes the
    // vault's file system first.
    Result<void> move_into(const util::BeneathRoot& root, std::string_view rel_path);

  private:
    void discard();
    std::string pending_;
    std::uint64_t written_ = 0;
    int fd_ = -1;
    std::filesystem::path file_;
    std::unique_ptr<vl_core::Sha256> hash_;  // of the bytes written so far
};

// Beast's body type for the LAN API's requests: the parser hands the body's
// bytes to an Upload as they come.
struct UploadBody {
    using value_type = Upload;

    class reader {
      public:
        template <bool isRequest, class Fields>
        reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
            std::size_t n = 0;
            for (auto buffer : boost::beast::buffers_range_ref(buffers)) {
                body_.append(static_cast<const char*>(buffer.data()), buffer.size());
                n += buffer.size();
            }
            ec = {};
            return n;
        }

        void finish(boost::beast::error_code& ec) { ec = {}; }

      private:
        value_type& body_;
    };
};

// Removes what earlier servers left in the staging folder and makes sure
// it exists.
Result<void> prepare_staging(const std::filesystem::path& staging);

}  // namespace velmora::services::lan_server
