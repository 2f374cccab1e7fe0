#include "services/text_import.h"

#include <fmt/format.h>
#include <iconv.h>
#include <uchardet/uchardet.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "util/file_write.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::services::import {

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeBom = "\xFF\xFE";
constexpr std::string_view kUtf16BeBom = "\xFE\xFF";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// How far before the first non-ASCII byte the detector's window starts, so
// that it sees the byte in some context.
constexpr std::size_t kDetectLeadIn = 4096;

std::size_t first_non_ascii(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (static_cast<unsigned char>(bytes[i]) >= 0x80) return i;
    return bytes.size();
}

// The part of the text the detector sees.
std::string_view detect_window(std::string_view bytes) {
    const std::size_t first = first_non_ascii(bytes);
    const std::size_t start = first > kDetectLeadIn ? first - kDetectLeadIn : 0;
    return bytes.substr(std::min(start, bytes.size()), kDetectBytes);
}

// The iconv name to decode a detected set with: the common superset where
// the detector names a subset (GB2312 and GBK text is GB18030; Windows code
// pages extend Shift_JIS, Big5 and EUC-KR and keep "\" and "~" as ASCII),
// none where the text is to be taken as UTF-8.
std::optional<std::string> iconv_name(std::string charset) {
    for (char& c : charset)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (charset.empty() || charset == "ASCII" || charset == "UTF-8") return std::nullopt;
    if (charset == "GB2312" || charset == "GBK" || charset == "GB18030") return "GB18030";
    if (charset == "SHIFT_JIS") return "CP932";
    if (charset == "BIG5") return "CP950";
    if (charset == "EUC-KR" || charset == "UHC") return "CP949";
    return charset;
}

// True when the window reads as UTF-8 with a few bad bytes (a damaged file,
// or one with a stray byte of another set pasted in): its well-formed
// multi-byte characters outnumber the bad sequences many times over, which
// text in a legacy set never does for long.
bool mostly_utf8(std::string_view bytes) {
    std::size_t good = 0;
    std::size_t bad = 0;
    for (std::size_t pos = 0; pos < bytes.size();) {
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        char32_t cp = 0;
        std::size_t bad_length = 0;
        std::size_t length = vl_core::utf8::sequence_at(bytes, pos, cp, bad_length);
        if (length == 0) {
            ++bad;
            pos += bad_length == 0 ? 1 : bad_length;
        } else {
            ++good;
            pos += length;
        }
    }
    return good >= 8 * bad;
}

struct IconvCloser {
    void operator()(void* cd) const { ::iconv_close(static_cast<iconv_t>(cd)); }
};

}  // namespace

std::string detect_charset(std::string_view bytes) {
    if (first_non_ascii(bytes) == bytes.size()) return "ASCII";
    std::string_view window = detect_window(bytes);
    std::unique_ptr<uchardet, decltype(&uchardet_delete)> detector(uchardet_new(),
                                                                   &uchardet_delete);
    if (!detector) return "";
    if (uchardet_handle_data(detector.get(), window.data(), window.size()) != 0) return "";
    uchardet_data_end(detector.get());
    const char* name = uchardet_get_charset(detector.get());
    return name ? name : "";
}

std::optional<std::string> convert_to_utf8(std::string_view bytes, const char* charset) {
    iconv_t raw = ::iconv_open("UTF-8", charset);
    if (raw == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::unique_ptr<void, IconvCloser> cd(raw);
    // A stray byte of UTF-16 is half a unit: skip a whole unit past it.
    const std::string_view name(charset);
    const std::size_t unit = name.starts_with("UTF-16") ? 2 : 1;

    // One call over the whole input as long as the output fits; legacy
    // sets take at most 1.5 bytes of UTF-8 per input byte for most text.
    std::string out;
    out.resize(bytes.size() + bytes.size() / 2 + 16);
    char* in_ptr = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    std::size_t written = 0;
    while (true) {
        char* out_ptr = out.data() + written;
        std::size_t out_left = out.size() - written;
        std::size_t done = in_left == 0 ? ::iconv(raw, nullptr, nullptr, &out_ptr, &out_left)
                                        : ::iconv(raw, &in_ptr, &in_left, &out_ptr, &out_left);
        const int err = errno;
        written = out.size() - out_left;
        if (done != static_cast<std::size_t>(-1)) {
            if (in_left == 0) break;
            continue;
        }
        if (err == E2BIG) {
            out.resize(out.size() + out.size() / 2 + 64);
            continue;
        }
        // EILSEQ (a sequence that does not decode) or EINVAL (one cut off by
        // the end): one replacement, then on past it from a clean state.
        if (out.size() - written < kReplacement.size()) out.resize(out.size() + 64);
        out.replace(written, kReplacement.size(), kReplacement);
        written += kReplacement.size();
        const std::size_t skip = std::min(in_left, err == EINVAL ? in_left : unit);
        in_ptr += skip;
        in_left -= skip;
        ::iconv(raw, nullptr, nullptr, nullptr, nullptr);
        if (in_left == 0) break;
    }
    out.resize(written);
    return out;
}

std::string decode_text(std::string_view bytes) {
    if (bytes.starts_with(kUtf8Bom)) return vl_core::utf8_lossy(bytes.substr(kUtf8Bom.size()));
    if (bytes.starts_with(kUtf16LeBom))
        return convert_to_utf8(bytes.substr(2), "UTF-16LE").value_or(std::string());
    if (bytes.starts_with(kUtf16BeBom))
        return convert_to_utf8(bytes.substr(2), "UTF-16BE").value_or(std::string());
    if (vl_core::utf8::is_valid(bytes)) return std::string(bytes);
    if (mostly_utf8(detect_window(bytes))) return vl_core::utf8_lossy(bytes);
    if (auto charset = iconv_name(detect_charset(bytes))) {
        if (auto text = convert_to_utf8(bytes, charset->c_str())) return std::move(*text);
    }
    return vl_core::utf8_lossy(bytes);
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
    auto bytes = TRY(util::read_file_at_most(path, kMaxTextFileBytes));
    if (!bytes) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(path, ec);
        const double mb = static_cast<double>(ec ? kMaxTextFileBytes + 1 : size) / (1024.0 * 1024);
        return fail(AppError::custom(
            fmt::format("文本文件过大（{:.1f} MB），上限 {} MB", mb, kMaxTextFileBytes >> 20)));
    }
    return decode_text(*bytes);
}

}  // namespace velmora::services::import
