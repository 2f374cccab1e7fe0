#include "crash_handler/backtrace.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <link.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace velmora::crash_handler {

namespace {

std::atomic<backtrace_state*> g_state{nullptr};

// The executable segments of the program's own code: the main executable and
// the object this file is linked into (the same one unless the core is ever
// built as a shared library). Only frames in them can be a crash's location:
// without debug information of our own, the first frame with a source file
// would otherwise be one of a system library that has some (the C library's
// thread start, say), which is no place the program failed at. Filled once
// at install; read from signal handlers without locks.
struct CodeRange {
    std::uintptr_t begin;
    std::uintptr_t end;
};
constexpr std::size_t kMaxCodeRanges = 16;
CodeRange g_code_ranges[kMaxCodeRanges];
std::atomic<std::size_t> g_code_range_count{0};

int collect_own_code(dl_phdr_info* info, std::size_t, void* data) {
    const auto self = reinterpret_cast<std::uintptr_t>(data);
    const bool main_program = info->dlpi_name == nullptr || info->dlpi_name[0] == '\0';
    bool holds_self = false;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        const std::uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
        if (self >= begin && self < begin + ph.p_memsz) holds_self = true;
    }
    if (!main_program && !holds_self) return 0;
    std::size_t count = g_code_range_count.load(std::memory_order_relaxed);
    for (int i = 0; i < info->dlpi_phnum && count < kMaxCodeRanges; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
        const std::uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
        g_code_ranges[count++] = CodeRange{begin, begin + ph.p_memsz};
    }
    g_code_range_count.store(count, std::memory_order_release);
    return 0;
}

bool in_own_code(std::uintptr_t pc) {
    const std::size_t count = g_code_range_count.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < count; ++i)
        if (pc >= g_code_ranges[i].begin && pc < g_code_ranges[i].end) return true;
    return false;
}

void ignore_error(void*, const char*, int) {}

void take_symbol_name(void* data, std::uintptr_t, const char* symname, std::uintptr_t,
                      std::uintptr_t) {
    *static_cast<const char**>(data) = symname;
}

int add_frame(void* data, std::uintptr_t pc, const char* filename, int lineno,
              const char* function) {
    auto* bt = static_cast<Backtrace*>(data);
    if (bt->count == Backtrace::kMaxFrames) return 1;     // stop
    if (pc == static_cast<std::uintptr_t>(-1)) return 0;  // the unwinder's end marker
    if (function == nullptr) {
        // Libraries without debug information still have their symbol table.
        if (backtrace_state* state = g_state.load(std::memory_order_acquire))
            backtrace_syminfo(state, pc, take_symbol_name, ignore_error, &function);
    }
    bt->frames[bt->count++] = Frame{pc, function, filename, lineno};
    return 0;
}

void append_function(FixedText& out, const char* name, bool demangle) {
    if (name == nullptr) {
        out.append("<unknown>");
        return;
    }
    if (demangle && name[0] == '_' && name[1] == 'Z') {
        int status = 0;
        char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
        if (status == 0 && readable != nullptr) {
            out.append(readable);
            std::free(readable);
            return;
        }
        std::free(readable);
    }
    out.append(name);
}

void append_file_line(FixedText& out, const Frame& frame) {
    out.append(frame.filename);
    out.append_char(':');
    out.append_uint(static_cast<std::uint64_t>(frame.lineno < 0 ? 0 : frame.lineno));
}

bool named(const Frame& frame, std::string_view name) {
    return frame.function != nullptr && name == frame.function;
}

// The first frame of the program's own code with a source file, from index
// `from` outward.
bool append_first_located(FixedText& out, const Backtrace& bt, std::size_t from) {
    for (std::size_t i = from; i < bt.count; ++i) {
        if (bt.frames[i].filename != nullptr && in_own_code(bt.frames[i].pc)) {
            append_file_line(out, bt.frames[i]);
            return true;
        }
    }
    return false;
}

struct PcInfo {
    const char* filename = nullptr;
    int lineno = 0;
};

int take_pc_info(void* data, std::uintptr_t, const char* filename, int lineno, const char*) {
    auto* info = static_cast<PcInfo*>(data);
    if (info->filename == nullptr && filename != nullptr) {
        info->filename = filename;
        info->lineno = lineno;
    }
    return 0;
}

}  // namespace

void init_backtrace() {
    if (g_state.load(std::memory_order_acquire) != nullptr) return;
    if (g_code_range_count.load(std::memory_order_acquire) == 0)
        dl_iterate_phdr(collect_own_code, reinterpret_cast<void*>(&init_backtrace));
    // A null file name lets the library find the running executable itself.
    backtrace_state* state = backtrace_create_state(nullptr, 1, ignore_error, nullptr);
    backtrace_state* expected = nullptr;
    g_state.compare_exchange_strong(expected, state, std::memory_order_acq_rel);
}

void capture_backtrace(Backtrace& out, bool demangle) {
    out.count = 0;
    out.demangle = demangle;
    backtrace_state* state = g_state.load(std::memory_order_acquire);
    if (state == nullptr) return;
    backtrace_full(state, 1, add_frame, ignore_error, &out);
}

void drop_frames_before(Backtrace& bt, std::uintptr_t pc) {
    for (std::size_t i = 0; i < bt.count; ++i) {
        if (bt.frames[i].pc == pc) {
            for (std::size_t j = i; j < bt.count; ++j) bt.frames[j - i] = bt.frames[j];
            bt.count -= i;
            return;
        }
    }
}

void append_backtrace(FixedText& out, const Backtrace& bt) {
    for (std::size_t i = 0; i < bt.count; ++i) {
        const Frame& frame = bt.frames[i];
        std::size_t digits = 1;
        for (std::size_t v = i; v >= 10; v /= 10) ++digits;
        for (std::size_t pad = digits; pad < 4; ++pad) out.append_char(' ');
        out.append_uint(i);
        out.append(": ");
        append_function(out, frame.function, bt.demangle);
        if (frame.function == nullptr) {
            out.append(" @ ");
            out.append_hex(frame.pc);
        }
        out.append_char('\n');
        if (frame.filename != nullptr) {
            out.append("             at ");
            append_file_line(out, frame);
            out.append_char('\n');
        }
    }
}

bool append_throw_location(FixedText& out, const Backtrace& bt) {
    // Innermost first: the runtime function that saw the exception last.
    // __cxa_throw is still on the stack when no handler was found at all;
    // __cxa_call_terminate and _Unwind_Resume sit above the frame where a
    // noexcept boundary or a finished clean-up stopped the exception.
    static constexpr std::string_view kMarkers[][2] = {
        {"__cxa_throw", "__cxa_rethrow"},
        {"__cxa_call_terminate", "_Unwind_Resume"},
        {"_ZSt9terminatev", "_ZSt9terminatev"},
    };
    for (const auto& markers : kMarkers) {
        for (std::size_t i = 0; i < bt.count; ++i) {
            if (named(bt.frames[i], markers[0]) || named(bt.frames[i], markers[1]))
                return append_first_located(out, bt, i + 1);
        }
    }
    return false;
}

bool append_signal_location(FixedText& out, const Backtrace& bt, std::uintptr_t pc) {
    for (std::size_t i = 0; i < bt.count; ++i)
        if (bt.frames[i].pc == pc) return append_first_located(out, bt, i);
    // The unwinder did not come through the interrupted frame: ask for the
    // instruction's place directly.
    backtrace_state* state = g_state.load(std::memory_order_acquire);
    if (state == nullptr || !in_own_code(pc)) return false;
    PcInfo info;
    backtrace_pcinfo(state, pc, take_pc_info, ignore_error, &info);
    if (info.filename == nullptr) return false;
    append_file_line(out, Frame{pc, nullptr, info.filename, info.lineno});
    return true;
}

}  // namespace velmora::crash_handler
