// A Backend that wraps another one and misbehaves on request, for the fault
// tests of the sync engine: the N-th call of an operation fails with a given
// text, answers "none", hands back corrupted or cut bytes, stalls until
// released, or kills the whole process (run the code under test in a child
// process for that one). Calls are counted per operation, faults or not.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "services/sync_v1/backend.h"

namespace test_support {

using velmora::services::sync_v1::Backend;
using velmora::services::sync_v1::BatchItem;
using velmora::services::sync_v1::SyncManifestV1;

enum class BackendOp {
    TestConnection,
    ReadManifest,
    WriteManifest,
    PutNote,
    PutNotesBatch,
    GetNote,
    DeleteNote,
    PutAttachment,
    GetAttachment,
    HasAttachment,
    ListAttachments,
    ListRootFiles,
};

const char* op_name(BackendOp op);

enum class FaultKind {
    Fail,     // the call fails with AppError::custom(text) (a batch: every item)
    None,     // an operation with an optional answer answers none (others fail)
    Corrupt,  // bytes of get_note / get_attachment come back with one byte flipped
    Cut,      // ... cut to half their length
    Stall,    // the call waits until release_stalls() (then goes on normally)
    Kill,     // SIGKILL to this process before the call reaches the store
    Throw,    // the call throws std::runtime_error(text), as a library might
};

struct Fault {
    BackendOp op;
    // 1-based call number of `op` that misbehaves; 0 = every call from `from` on.
    std::uint64_t nth = 1;
    FaultKind kind = FaultKind::Fail;
    std::string text = "注入的故障";
    // With nth == 0: the first call number it applies to (1-based).
    std::uint64_t from = 1;
};

class FaultyBackend final : public Backend {
  public:
    explicit FaultyBackend(Backend& inner) : inner_(inner) {}

    void add_fault(Fault fault);
    void clear_faults();
    // Calls of `op` so far (faulted ones included).
    std::uint64_t calls(BackendOp op) const;
    // Total calls of every operation so far.
    std::uint64_t total_calls() const;
    // Blocks until a call is stalled, or until `ended` (asked every 50 ms)
    // says the caller's run is over without one; true when a call stalled.
    // release_stalls() lets every stalled call go on.
    bool wait_for_stall(const std::function<bool()>& ended = {});
    void release_stalls();

    std::string_view kind() const override { return inner_.kind(); }
    velmora::Result<void> test_connection() override;
    velmora::Result<std::optional<SyncManifestV1>> read_manifest() override;
    velmora::Result<void> write_manifest(const SyncManifestV1& manifest) override;
    velmora::Result<void> put_note(std::string_view remote_path, std::string_view text) override;
    std::vector<velmora::Result<void>> put_notes_batch(std::span<const BatchItem> items,
                                                       unsigned concurrency) override;
    velmora::Result<std::optional<std::string>> get_note(std::string_view remote_path) override;
    velmora::Result<void> delete_note(std::string_view remote_path) override;
    velmora::Result<void> put_attachment(std::string_view hash, std::string_view bytes) override;
    using Backend::get_attachment;
    velmora::Result<std::optional<std::string>> get_attachment(std::string_view hash,
                                                               std::uint64_t max_bytes) override;
    velmora::Result<bool> has_attachment(std::string_view hash) override;
    velmora::Result<std::vector<std::string>> list_attachments() override;
    velmora::Result<std::optional<std::vector<std::string>>> list_root_files() override;
    // The hosts the next take_rediscovered_hosts hands out once, as a LAN
    // transport does after finding the desktop again.
    void hand_out_hosts(std::vector<std::string> hosts);
    std::optional<std::vector<std::string>> take_rediscovered_hosts() override;

  private:
    // Counts the call and gives the fault that applies to it, after running
    // Stall and Kill faults itself.
    std::optional<Fault> enter(BackendOp op);

    Backend& inner_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Fault> faults_;
    std::map<BackendOp, std::uint64_t> calls_;
    std::optional<std::vector<std::string>> hosts_;
    bool stalled_ = false;
    std::uint64_t release_generation_ = 0;
};

// A scratch folder in memory where the system has one (/dev/shm, else the
// temporary folder), for tests that write and throw away many copies of a
// database and a store; empty when it cannot be made.
class ScratchDir {
  public:
    explicit ScratchDir(const std::string& prefix);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Runs `run` in a forked child over the local store at `store` behind a
// FaultyBackend that kills the child at the `nth` call of `op`, and waits for
// it; true when the child ended by that SIGKILL (it exits 3 when the call
// was never reached).
bool killed_in_child(const std::filesystem::path& store, BackendOp op, std::uint64_t nth,
                     const std::function<void(velmora::services::sync_v1::Backend&)>& run);

}  // namespace test_support
