// The Markdown parser of the exports (cmark-gfm): a parsed document that
// owns its parser and tree, with the named extensions attached, and an
// iterator over its enter and exit events.
#pragma once

#include <cmark-gfm.h>

#include <initializer_list>
#include <memory>
#include <string_view>

namespace velmora::services::cmark_doc {

struct ParserFree {
    void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeFree {
    void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct IterFree {
    void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};

class Document {
  public:
    // Null when the parser gave no tree.
    cmark_node* root() const { return root_.get(); }
    // The attached extensions, as the HTML renderer wants them.
    cmark_llist* extensions() const;

  private:
    friend Document parse(std::string_view, int, std::initializer_list<const char*>);
    // The tree is freed before the parser whose extensions it refers to.
    std::unique_ptr<cmark_parser, ParserFree> parser_;
    std::unique_ptr<cmark_node, NodeFree> root_;
};

// Parses `text` with the options and the core extensions named (table,
// strikethrough, tasklist, ...); the extensions are registered once per
// process, whichever thread asks first.
Document parse(std::string_view text, int options, std::initializer_list<const char*> extensions);

using Iter = std::unique_ptr<cmark_iter, IterFree>;
inline Iter iterate(cmark_node* root) {
    return Iter(cmark_iter_new(root));
}

}  // namespace velmora::services::cmark_doc
