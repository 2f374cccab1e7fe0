// Text recognition through the outside OCR engine (RapidOCR-json): the
// engine runs as a child process in its own folder (its models lie beside
// it) and answers one JSON line for each JSON request line naming an image
// file or carrying one as Base64. One engine serves every page of a document; each request has a
// deadline, and an engine that misses it is killed.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.h"
#include "util/child_process.h"

namespace velmora::services::ocr {

// What one image may take, the engine's start-up included for the first.
inline constexpr std::chrono::seconds kRecognizeTimeout{60};
// The most the engine may write for one answer, and in all.
inline constexpr std::size_t kMaxAnswerBytes = 16u << 20;
inline constexpr std::size_t kMaxOutputBytes = 64u << 20;

inline constexpr std::string_view kEngineUnavailable =
    "OCR 引擎不可用（当前平台无 RapidOCR-json 二进制）";

class OcrEngine {
  public:
    // Starts the engine program. Custom "OCR 引擎启动失败: {reason}".
    static Result<OcrEngine> start(const std::filesystem::path& program);

    OcrEngine(OcrEngine&&) noexcept = default;
    // Closes the engine's input and gives it a moment to end, then kills it.
    ~OcrEngine();

    // The text the engine reads in the image file: its lines in the
    // engine's order joined with "\n"; empty when it finds none. An engine
    // that misses the deadline, ends or answers too much is killed and every
    // later call fails.
    Result<std::string> recognize_file(const std::filesystem::path& image,
                                       std::chrono::milliseconds timeout = kRecognizeTimeout);
    // The same for an image held in memory (an unsealed one), handed to the
    // engine as Base64 so that its plain bytes never reach a file.
    Result<std::string> recognize_bytes(std::string_view image,
                                        std::chrono::milliseconds timeout = kRecognizeTimeout);

  private:
    explicit OcrEngine(util::ChildProcess child) : child_(std::move(child)) {}
    Result<std::string> recognize(const nlohmann::json& request,
                                  std::chrono::milliseconds timeout);
    // Ends the engine after a failure; the error to answer.
    AppError stop(AppError error);

    std::optional<util::ChildProcess> child_;
    std::size_t output_bytes_ = 0;
};

// The text of the engine's answer line, or none when the line is not an
// answer (the engine's start-up messages). A failure answer gives its error.
std::optional<Result<std::string>> read_answer(std::string_view line);

}  // namespace velmora::services::ocr
