// The clipboard plugin ("clipboard-manager"): read_text (the clipboard's text,
// the empty text when it holds none or no text), write_text and write_image (an image in
// any form the image plugin reads; RGBA with its size among them), on the
// desktop's CLIPBOARD selection.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

#include "shell/plugin.h"

namespace velmora::shell {

// Images with more pixels than this are not put on the clipboard: their
// pixels would take gigabytes there and in every program that pastes them.
inline constexpr std::uint64_t kMaxClipboardImagePixels = 100'000'000;

// Decodes the bytes of an image file and puts the image on the CLIPBOARD
// selection; call it on the main thread. An image over
// kMaxClipboardImagePixels is refused once its header is read; loaders that
// can decode at a smaller size then decode it at one pixel, the others fail
// by themselves when its pixels do not fit in memory. The failure text is
// Chinese: it reaches the user.
std::expected<void, std::string> put_encoded_image_on_clipboard(
    std::span<const std::uint8_t> encoded);

// Asks for the text on the CLIPBOARD selection; `done` gets it on the main
// thread: the text (the empty text when nothing holds the selection), or
// why it cannot be read (the selection holds an image or no text, or its
// owner does not answer; a Chinese text: it reaches the user). Main thread.
void request_clipboard_text(std::function<void(std::expected<std::string, std::string> text)> done);

class ClipboardPlugin : public Plugin {
  public:
    std::string_view name() const override { return "clipboard-manager"; }
    std::vector<std::pair<std::string, PluginHandler>> commands() override;
};

}  // namespace velmora::shell
