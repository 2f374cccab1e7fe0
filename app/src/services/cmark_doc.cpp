/*
 * Feeds one text through a new cmark-gfm parser and returns parser and tree in one owner, because
 * the extension list a renderer needs belongs to the parser.
 */
#include "services/cmark_doc.h"

#include <cmark-gfm-core-extensions.h>

#include <mutex>

namespace velmora::services::cmark_doc {

// The list is borrowed and valid only while this Document keeps its parser.
cmark_llist* Document::extensions() const {
    return parser_ ? cmark_parser_get_syntax_extensions(parser_.get()) : nullptr;
}

Document parse(std::string_view text, int options, std::initializer_list<const char*> extensions) {
    // The library guards its own registration with a plain flag only.
    static std::once_flag registered;
    std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
    Document doc;
    doc.parser_.reset(cmark_parser_new(options));
    if (!doc.parser_) return doc;
    // Extensions must be attached before the text is fed, as they take part in block parsing.
    // Unknown names are skipped silently.
    for (const char* name : extensions) {
        if (auto* extension = cmark_find_syntax_extension(name))
            cmark_parser_attach_syntax_extension(doc.parser_.get(), extension);
    }
    cmark_parser_feed(doc.parser_.get(), text.data(), text.size());
    doc.root_.reset(cmark_parser_finish(doc.parser_.get()));
    return doc;
}

}  // namespace velmora::services::cmark_doc
