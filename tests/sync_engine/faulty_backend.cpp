/*
 * Each overridden operation of the backend first passes through enter(), which counts the call and
 * picks at most one fault for it. Stall, Kill and Throw are carried out there; the other kinds
 * come back to the operation, which turns them into an error, an empty answer or damaged bytes.
 * Without a fault the call goes on to the wrapped backend. One mutex guards the fault list, the
 * counters, the stall state and the hosts to hand out, and it is not held while the wrapped
 * backend works. ScratchDir and killed_in_child give crash tests a folder and a process to lose.
 */
#include "faulty_backend.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "services/sync_v1/backend_local.h"

namespace test_support {

using velmora::AppError;
using velmora::fail;
using velmora::Result;

const char* op_name(BackendOp op) {
    switch (op) {
        case BackendOp::TestConnection:
            return "test_connection";
        case BackendOp::ReadManifest:
            return "read_manifest";
        case BackendOp::WriteManifest:
            return "write_manifest";
        case BackendOp::PutNote:
            return "put_note";
        case BackendOp::PutNotesBatch:
            return "put_notes_batch";
        case BackendOp::GetNote:
            return "get_note";
        case BackendOp::DeleteNote:
            return "delete_note";
        case BackendOp::PutAttachment:
            return "put_attachment";
        case BackendOp::GetAttachment:
            return "get_attachment";
        case BackendOp::HasAttachment:
            return "has_attachment";
        case BackendOp::ListAttachments:
            return "list_attachments";
        case BackendOp::ListRootFiles:
            return "list_root_files";
    }
    // Reached only by a value outside the enumerators; with no default case, a compiler can warn
    // when a new operation lacks its name.
    return "?";
}

// Faults are tried in the order they were added, and the first match wins. A fault stays in the
// list after it was hit.
void FaultyBackend::add_fault(Fault fault) {
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(fault));
}

// The call counters keep running: after four calls of an operation, a new fault for its next call
// needs nth = 5. A call that is already stalled stays so until release_stalls().
void FaultyBackend::clear_faults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

void FaultyBackend::hand_out_hosts(std::vector<std::string> hosts) {
    std::lock_guard lock(mutex_);
    hosts_ = std::move(hosts);
}

// Given hosts, even an empty list, go out once and before those of the wrapped backend. The inner
// block drops the lock before the wrapped backend is asked. This call passes by enter(), so it is
// neither counted nor faulted.
std::optional<std::vector<std::string>> FaultyBackend::take_rediscovered_hosts() {
    {
        std::lock_guard lock(mutex_);
        if (hosts_) return std::exchange(hosts_, std::nullopt);
    }
    return inner_.take_rediscovered_hosts();
}

std::uint64_t FaultyBackend::calls(BackendOp op) const {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
}

std::uint64_t FaultyBackend::total_calls() const {
    std::lock_guard lock(mutex_);
    std::uint64_t n = 0;
    for (const auto& [op, count] : calls_) n += count;
    return n;
}

// Returns at once when a call is already stalled, since stalled_ stays set until release_stalls().
bool FaultyBackend::wait_for_stall(const std::function<bool()>& ended) {
    std::unique_lock lock(mutex_);
    if (!ended) {
        cv_.wait(lock, [&] { return stalled_; });
        return true;
    }
    while (!stalled_) {
        if (cv_.wait_for(lock, std::chrono::milliseconds(50), [&] { return stalled_; })) break;
        // The callback runs unlocked, so it may call calls() or the like without deadlock, and the
        // code under test can still get into enter().
        lock.unlock();
        const bool over = ended();
        lock.lock();
        // A call may have stalled while the lock was off, so stalled_ is read again and wins over
        // an ended run.
        if (over && !stalled_) return false;
    }
    return true;
}

// Raising the generation frees the calls waiting now, while a later stall notes the new number and
// waits for the next release. Clearing stalled_ lets wait_for_stall() wait for a fresh stall.
void FaultyBackend::release_stalls() {
    std::lock_guard lock(mutex_);
    ++release_generation_;
    stalled_ = false;
    cv_.notify_all();
}

std::optional<Fault> FaultyBackend::enter(BackendOp op) {
    std::unique_lock lock(mutex_);
    std::uint64_t n = ++calls_[op];
    for (const Fault& f : faults_) {
        if (f.op != op) continue;
        // With nth = 2 only the second call is hit; with nth = 0 and from = 3, calls 1 and 2 pass
        // and every one from the third on is hit.
        bool hit = f.nth == 0 ? n >= f.from : n == f.nth;
        if (!hit) continue;
        // SIGKILL cannot be caught, so no destructor or handler tidies up and the store stays as
        // earlier calls left it. The pause keeps this thread from going on before the signal
        // lands.
        if (f.kind == FaultKind::Kill) {
            ::kill(::getpid(), SIGKILL);
            ::pause();
        }
        if (f.kind == FaultKind::Stall) {
            // The wait gives up the mutex, so other calls and release_stalls() can get in. The
            // list may change meanwhile, which is why f is not touched afterwards.
            auto generation = release_generation_;
            stalled_ = true;
            cv_.notify_all();
            cv_.wait(lock, [&] { return release_generation_ != generation; });
            return std::nullopt;
        }
        if (f.kind == FaultKind::Throw) {
            // The text is copied while the lock is held, because f refers into a list that another
            // thread may change once it is released.
            const std::string text = f.text;
            lock.unlock();
            throw std::runtime_error(text);
        }
        return f;
    }
    return std::nullopt;
}

namespace {

AppError injected(const Fault& f) {
    return AppError::custom(f.text);
}

// Bytes as a Corrupt or Cut fault hands them back.
void damage(const Fault& f, std::string& bytes) {
    // XOR with a nonzero value always changes the byte and keeps the length: of 5 bytes, the one
    // at index 2 changes. Empty content has no byte to flip and stays as it is.
    if (f.kind == FaultKind::Corrupt && !bytes.empty())
        bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
    // Halving rounds down, so 5 bytes become 2 and a single byte becomes none.
    if (f.kind == FaultKind::Cut) bytes.resize(bytes.size() / 2);
}

template <class T>
Result<T> fail_or_none(const Fault& f) {
    // Decided at compile time: only a type that can be built from nullopt has a "none" to answer,
    // and for others the fault is an error.
    if constexpr (requires { T{std::nullopt}; }) {
        if (f.kind == FaultKind::None) return T{std::nullopt};
    }
    return fail(injected(f));
}

}  // namespace

Result<void> FaultyBackend::test_connection() {
    if (auto f = enter(BackendOp::TestConnection)) return fail(injected(*f));
    return inner_.test_connection();
}

Result<std::optional<SyncManifestV1>> FaultyBackend::read_manifest() {
    if (auto f = enter(BackendOp::ReadManifest)) {
        if (f->kind == FaultKind::None) return std::optional<SyncManifestV1>{};
        // The manifest arrives here already parsed, with no bytes to damage, so these kinds give
        // the parse error directly and the store is not read.
        if (f->kind == FaultKind::Corrupt || f->kind == FaultKind::Cut)
            return fail(velmora::services::sync_v1::manifest_parse_error(f->text));
        return fail(injected(*f));
    }
    return inner_.read_manifest();
}

Result<void> FaultyBackend::write_manifest(const SyncManifestV1& manifest) {
    if (auto f = enter(BackendOp::WriteManifest)) return fail(injected(*f));
    return inner_.write_manifest(manifest);
}

Result<void> FaultyBackend::put_note(std::string_view remote_path, std::string_view text) {
    if (auto f = enter(BackendOp::PutNote)) return fail(injected(*f));
    return inner_.put_note(remote_path, text);
}

std::vector<Result<void>> FaultyBackend::put_notes_batch(std::span<const BatchItem> items,
                                                         unsigned concurrency) {
    // A faulted batch writes nothing, and its answer is not sized by the items: three items give
    // an empty vector for None and a single failure for other kinds.
    if (auto f = enter(BackendOp::PutNotesBatch)) {
        if (f->kind == FaultKind::None) return {};
        return {Result<void>(fail(injected(*f)))};
    }
    return inner_.put_notes_batch(items, concurrency);
}

Result<std::optional<std::string>> FaultyBackend::get_note(std::string_view remote_path) {
    auto f = enter(BackendOp::GetNote);
    if (f && (f->kind == FaultKind::Fail || f->kind == FaultKind::None))
        return fail_or_none<std::optional<std::string>>(*f);
    // Corrupt and Cut need real bytes, so the note is read first; an error or a missing note is
    // passed on unchanged.
    auto got = inner_.get_note(remote_path);
    if (f && got && *got) damage(*f, **got);
    return got;
}

Result<void> FaultyBackend::delete_note(std::string_view remote_path) {
    if (auto f = enter(BackendOp::DeleteNote)) return fail(injected(*f));
    return inner_.delete_note(remote_path);
}

Result<void> FaultyBackend::put_attachment(std::string_view hash, std::string_view bytes) {
    if (auto f = enter(BackendOp::PutAttachment)) return fail(injected(*f));
    return inner_.put_attachment(hash, bytes);
}

Result<std::optional<std::string>> FaultyBackend::get_attachment(std::string_view hash,
                                                                 std::uint64_t max_bytes) {
    auto f = enter(BackendOp::GetAttachment);
    if (f && (f->kind == FaultKind::Fail || f->kind == FaultKind::None))
        return fail_or_none<std::optional<std::string>>(*f);
    auto got = inner_.get_attachment(hash, max_bytes);
    if (f && got && *got) damage(*f, **got);
    return got;
}

Result<bool> FaultyBackend::has_attachment(std::string_view hash) {
    if (auto f = enter(BackendOp::HasAttachment)) {
        if (f->kind == FaultKind::None) return false;
        return fail(injected(*f));
    }
    return inner_.has_attachment(hash);
}

Result<std::vector<std::string>> FaultyBackend::list_attachments() {
    if (auto f = enter(BackendOp::ListAttachments)) {
        if (f->kind == FaultKind::None) return std::vector<std::string>{};
        return fail(injected(*f));
    }
    return inner_.list_attachments();
}

Result<std::optional<std::vector<std::string>>> FaultyBackend::list_root_files() {
    if (auto f = enter(BackendOp::ListRootFiles))
        return fail_or_none<std::optional<std::vector<std::string>>>(*f);
    return inner_.list_root_files();
}

ScratchDir::ScratchDir(const std::string& prefix) {
    namespace fs = std::filesystem;
    std::string tmpl =
        (fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path())
            .append(prefix + "-XXXXXX")
            .string();
    // mkdtemp writes the chosen name over the X's in place, so the string must be writable. On
    // failure path_ stays empty, which callers can test for.
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

ScratchDir::~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

bool killed_in_child(const std::filesystem::path& store, BackendOp op, std::uint64_t nth,
                     const std::function<void(velmora::services::sync_v1::Backend&)>& run) {
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        // Built after the fork, so the child's call counts start at zero and nth counts only calls
        // made by run.
        velmora::services::sync_v1::LocalBackend local(store.string());
        FaultyBackend killer(local);
        killer.add_fault({op, nth, FaultKind::Kill});
        run(killer);
        // _exit skips the exit handlers and stream buffers inherited from the parent, which would
        // otherwise run or be flushed twice.
        _exit(3);  // the kill point was never reached
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return false;
    // Only SIGKILL counts: a child that crashed by another signal, or exited by itself, gives
    // false.
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace test_support
