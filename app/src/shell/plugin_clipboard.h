// The clipboard plugin ("clipboard-manager"): read_text (the clipboard's text,
// the empty text when it holds none), write_text and write_image (an image in
// any form the image plugin reads; RGBA with its size among them), on the
// desktop's CLIPBOARD selection.
#pragma once

#include "shell/plugin.h"

namespace velmora::shell {

class ClipboardPlugin : public Plugin {
  public:
    std::string_view name() const override { return "clipboard-manager"; }
    std::vector<std::pair<std::string, PluginHandler>> commands() override;
};

}  // namespace velmora::shell
