// Backtraces of the failing thread through GCC's libbacktrace, which reads
// the program's debug information for file and line of every frame and does
// not allocate from the heap (it maps its own memory), so a signal handler
// can use it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crash_handler/record.h"

namespace velmora::crash_handler {

struct Frame {
    std::uintptr_t pc = 0;
    const char* function = nullptr;  // mangled; null when unknown
    const char* filename = nullptr;  // null without debug information
    int lineno = 0;
};

// Inlined calls count as frames of their own, innermost first.
struct Backtrace {
    static constexpr std::size_t kMaxFrames = 128;
    Frame frames[kMaxFrames];
    std::size_t count = 0;
    // Demangled names need the heap: off on the signal path.
    bool demangle = false;
};

// Creates libbacktrace's state; called once at install, before any thread
// can fail.
void init_backtrace();

// The current thread's frames, from the caller of this function outward.
void capture_backtrace(Backtrace& out, bool demangle);

// Drops the frames inside the signal handler, so the backtrace begins with
// the interrupted frame at `pc` (when it is among the frames).
void drop_frames_before(Backtrace& backtrace, std::uintptr_t pc);

// One frame after another: "   N: function" and "             at file:line".
void append_backtrace(FixedText& out, const Backtrace& backtrace);

// Locations name the program's own code only: a frame of a system library is
// never one, even when that library has debug information and the program
// has none (then the location is unknown).

// The place an exception that reached std::terminate was thrown: the first
// frame of our code with a source file after the runtime's throw; failing
// that, after the runtime's call of terminate at a noexcept boundary or a
// direct call of std::terminate. False when there is none.
bool append_throw_location(FixedText& out, const Backtrace& backtrace);

// The place of the instruction `pc` a signal interrupted: the first frame of
// our code with a source file from the interrupted one outward. False when
// unknown.
bool append_signal_location(FixedText& out, const Backtrace& backtrace, std::uintptr_t pc);

}  // namespace velmora::crash_handler
