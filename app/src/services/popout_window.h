// Pop-out windows: a note, or the mind map of a note, in a window of its own
// beside the main window, at most one of each kind per note. Asking again for
// the same note brings the existing window forward. The windows show routes
// of the UI; nothing here reads the database or checks that the note exists.
#pragma once

#include <cstdint>
#include <string>

#include "error.h"
#include "state/window_shell.h"

namespace velmora::services::popout_window {

inline constexpr const char* kPopoutLogTarget = "velmora_lib::services::popout_window";

// "popout-note-{id}" and "popout-mindmap-{id}": the labels the window
// permission set grants to the UI's pop-out windows.
std::string note_window_label(std::int64_t note_id);
std::string mindmap_window_label(std::int64_t note_id);

// The window "笔记" at "index.html#/notes/{id}", 1200 x 780, at least
// 720 x 480. Custom "pop-out 窗口创建失败: {shell's text}" when the shell
// refuses to create it.
Result<void> open_note_in_new_window(state::WindowShell& shell, std::int64_t note_id);

// The window "思维导图" at "index.html#/mindmap-popout/{id}", 960 x 720, at
// least 480 x 360. Custom "思维导图 pop-out 窗口创建失败: {shell's text}".
Result<void> open_mindmap_in_new_window(state::WindowShell& shell, std::int64_t note_id);

}  // namespace velmora::services::popout_window
