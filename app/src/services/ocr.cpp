/*
 * Drives the OCR child process: a request goes out as one JSON line, then output lines are read
 * until one parses as an answer. Requests carry no number, so an answer is matched to its request
 * only by order; an engine that was given up on must be ended, or its late answer would be taken
 * for the next image's. Once child_ is empty the object stays unusable and a new engine has to be
 * started. A failure answer from the engine, by contrast, leaves it running for the next image.
 */
#include "services/ocr.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "crypto/crypto.h"
#include "util/byte_view.h"
#include "vl_core/json_input.h"
#include "vl_core/log.h"

namespace velmora::services::ocr {

namespace {

namespace fs = std::filesystem;
using util::ChildProcess;

constexpr std::string_view kLogTarget = "velmora_lib::services::ocr";
// Answer codes of the engine: text found, no text found; every other code
// is a failure whose data is the engine's message.
constexpr int kCodeText = 100;
constexpr int kCodeNoText = 101;
// How long an engine whose input was closed may take to end by itself.
constexpr std::chrono::milliseconds kExitGrace{1000};

// Codes above 128 follow the shell's convention of 128 plus the signal number: 137 is shown as
// signal 9, while 1 stays exit code 1.
std::string exit_text(int code) {
    if (code > 128) return fmt::format("信号 {}", code - 128);
    return fmt::format("退出码 {}", code);
}

}  // namespace

// There are three outcomes: none for a line to skip, a text (perhaps empty), or an error. The
// caller goes on reading only on none, so a failure answer must not be turned into none, or the
// request would wait until its deadline.
std::optional<Result<std::string>> read_answer(std::string_view line) {
    auto start = line.find_first_not_of(" \t\r");
    if (start == std::string_view::npos || line[start] != '{') return std::nullopt;
    auto parsed = vl_core::read_json_input(line);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const nlohmann::json& answer = *parsed;
    auto code_it = answer.find("code");
    if (code_it == answer.end() || !code_it->is_number_integer()) return std::nullopt;
    const int code = code_it->get<int>();
    auto data = answer.find("data");
    if (code == kCodeNoText) return Result<std::string>(std::string());
    if (code != kCodeText) {
        // The message is taken as it is when it is a string; other data is shown as JSON, with
        // invalid UTF-8 replaced because dump would otherwise throw. Without data it stays empty.
        std::string message =
            data != answer.end() && data->is_string()
                ? data->get<std::string>()
                : (data != answer.end()
                       ? data->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                       : std::string());
        return Result<std::string>(
            fail(AppError::custom(fmt::format("OCR 识别失败（代码 {}）: {}", code, message))));
    }
    std::string text;
    if (data != answer.end() && data->is_array()) {
        for (const auto& block : *data) {
            // Blocks of another shape are passed over without leaving an empty line: texts "a" and
            // "b" with a malformed block between them give "a\nb".
            if (!block.is_object()) continue;
            auto t = block.find("text");
            if (t == block.end() || !t->is_string()) continue;
            if (!text.empty()) text += '\n';
            text += t->get_ref<const std::string&>();
        }
    }
    return Result<std::string>(std::move(text));
}

Result<OcrEngine> OcrEngine::start(const fs::path& program) {
    auto child = ChildProcess::start(program, {}, program.parent_path());
    if (!child) return fail(AppError::custom(fmt::format("OCR 引擎启动失败: {}", child.error())));
    return OcrEngine(std::move(*child));
}

OcrEngine::~OcrEngine() {
    // Empty after a failure that already finished the child, so there is nothing left to end.
    if (!child_) return;
    // Must come before the wait: an engine waiting for its next request sees the end of its input
    // and can leave by itself within the grace time.
    child_->close_input();
    (void)child_->finish(kExitGrace);
}

// Hands the error back unchanged, so a caller can end the engine and return in one expression.
// Does nothing to the engine when child_ is already empty.
AppError OcrEngine::stop(AppError error) {
    if (child_) {
        // No grace time here: the engine may be hung or still writing, and waiting would add to a
        // deadline that has already passed.
        int code = child_->finish(std::chrono::milliseconds(0));
        vl_core::log::warn(kLogTarget, "[ocr] 引擎已结束（{}）: {}", exit_text(code),
                           error.display());
        child_.reset();
    }
    return error;
}

Result<std::string> OcrEngine::recognize_file(const fs::path& image,
                                              std::chrono::milliseconds timeout) {
    return recognize(nlohmann::json{{"image_path", image.string()}}, timeout);
}

Result<std::string> OcrEngine::recognize_bytes(std::string_view image,
                                               std::chrono::milliseconds timeout) {
    return recognize(nlohmann::json{{"image_base64", crypto::base64_encode(util::byte_view(image))}},
                     timeout);
}

Result<std::string> OcrEngine::recognize(const nlohmann::json& request,
                                         std::chrono::milliseconds timeout) {
    if (!child_) return fail(AppError::custom("OCR 引擎已停止"));
    // One fixed point in time covers the write and every read, so start-up lines that keep coming
    // cannot extend the wait.
    const auto deadline = ChildProcess::Clock::now() + timeout;
    // Rounded up to whole seconds: 1500 ms is shown as 2, and a timeout below one second does not
    // appear as 0.
    auto timed_out = [&] {
        return AppError::custom(
            fmt::format("OCR 识别超时（超过 {} 秒），已终止引擎",
                        std::chrono::ceil<std::chrono::seconds>(timeout).count()));
    };
    // ASCII only: the engine reads every other character through \u escapes.
    std::string line = request.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + "\n";
    switch (child_->write_all(line, deadline)) {
        case ChildProcess::IoStatus::Ok:
            break;
        case ChildProcess::IoStatus::TimedOut:
            return fail(stop(timed_out()));
        // The engine could not take the request, so it is given the grace time to end, and its
        // exit code goes into the error.
        default: {
            int code = child_->finish(kExitGrace);
            child_.reset();
            return fail(AppError::custom(fmt::format("OCR 引擎异常退出（{}）", exit_text(code))));
        }
    }

    std::string out;
    while (true) {
        auto status = child_->read_line(out, kMaxAnswerBytes, deadline);
        if (status == ChildProcess::IoStatus::TimedOut) return fail(stop(timed_out()));
        if (status == ChildProcess::IoStatus::TooLong)
            return fail(stop(AppError::custom(
                fmt::format("OCR 引擎输出过长（超过 {} 字节）", kMaxAnswerBytes))));
        if (status != ChildProcess::IoStatus::Ok) {
            int code = child_->finish(kExitGrace);
            child_.reset();
            return fail(AppError::custom(fmt::format("OCR 引擎异常退出（{}）", exit_text(code))));
        }
        // Counted over the engine's whole life and not reset between requests, with one byte added
        // for the line break. Skipped lines count too, so an engine that chatters without
        // answering also meets the limit.
        output_bytes_ += out.size() + 1;
        if (output_bytes_ > kMaxOutputBytes)
            return fail(stop(AppError::custom(
                fmt::format("OCR 引擎输出过长（超过 {} 字节）", kMaxOutputBytes))));
        if (auto answer = read_answer(out)) return std::move(*answer);
        // Anything else is the engine talking about itself (its start-up).
    }
}

}  // namespace velmora::services::ocr
