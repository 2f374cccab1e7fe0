/*
 * Opens pop-out windows for notes and mind maps. Two constant records hold everything in which the
 * kinds differ, and one shared function derives a label from the note id, raises the window that
 * has this label or has the shell create a new one. The label alone identifies a window, and the
 * public label functions build it from the same records, so both always agree.
 */
#include "services/popout_window.h"

#include <fmt/format.h>

#include "vl_core/log.h"

namespace velmora::services::popout_window {

namespace {

// The format strings are filled in at run time and must keep their placeholders: label and URL
// take the note id, the log line takes the label and then the id, the failure text takes the
// shell's error.
struct PopoutKind {
    const char* label_format;
    const char* url_format;
    const char* title;
    double width, height;
    double min_width, min_height;
    const char* log_format;
    const char* failure_format;
};

// Values are matched to fields by position, and the four sizes share one type, so swapping two of
// them would still compile.
constexpr PopoutKind kNoteWindow{"popout-note-{}",
                                 "index.html#/notes/{}",
                                 "笔记",
                                 1200,
                                 780,
                                 720,
                                 480,
                                 "[popout] 打开笔记新窗口: label={} note_id={}",
                                 "pop-out 窗口创建失败: {}"};

constexpr PopoutKind kMindmapWindow{"popout-mindmap-{}",
                                    "index.html#/mindmap-popout/{}",
                                    "思维导图",
                                    960,
                                    720,
                                    480,
                                    360,
                                    "[popout] 打开思维导图新窗口: label={} note_id={}",
                                    "思维导图 pop-out 窗口创建失败: {}"};

Result<void> open(state::WindowShell& shell, const PopoutKind& kind, std::int64_t note_id) {
    std::string label = fmt::format(fmt::runtime(kind.label_format), note_id);
    // An existing window is only raised; its size and route are not set again.
    if (shell.bring_to_front(label)) return {};
    vl_core::log::info(kPopoutLogTarget, "{}",
                       fmt::format(fmt::runtime(kind.log_format), label, note_id));
    state::WebviewWindowOptions wanted;
    // The label is moved out here, so the log line that uses it has to come first.
    wanted.label = std::move(label);
    wanted.url = fmt::format(fmt::runtime(kind.url_format), note_id);
    wanted.title = kind.title;
    wanted.width = kind.width;
    wanted.height = kind.height;
    wanted.min_width = kind.min_width;
    wanted.min_height = kind.min_height;
    wanted.center = true;
    wanted.resizable = true;
    wanted.decorations = true;
    wanted.focus = true;
    wanted.visible = true;
    auto created = shell.create_window(wanted);
    if (!created)
        return fail(
            AppError::custom(fmt::format(fmt::runtime(kind.failure_format), created.error())));
    return {};
}

}  // namespace

std::string note_window_label(std::int64_t note_id) {
    return fmt::format(fmt::runtime(kNoteWindow.label_format), note_id);
}

std::string mindmap_window_label(std::int64_t note_id) {
    return fmt::format(fmt::runtime(kMindmapWindow.label_format), note_id);
}

Result<void> open_note_in_new_window(state::WindowShell& shell, std::int64_t note_id) {
    return open(shell, kNoteWindow, note_id);
}

Result<void> open_mindmap_in_new_window(state::WindowShell& shell, std::int64_t note_id) {
    return open(shell, kMindmapWindow, note_id);
}

}  // namespace velmora::services::popout_window
