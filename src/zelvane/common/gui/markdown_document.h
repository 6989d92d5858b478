// A Markdown text broken into the blocks and styled runs that the Markdown panes draw.
// Functions of their arguments only: any thread may call them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelvane {

// A stretch of text with one style. A line feed inside `text` is a hard line break.
struct MarkdownRun {
    std::string text;
    bool strong = false;
    bool emphasis = false;
    bool code = false;
    std::string link;   // the address when the run belongs to a link, else empty
    bool image = false; // the run is the description of an image (its address is in `link`)

    bool operator==(const MarkdownRun &) const = default;
};

enum class MarkdownBlockKind { PARAGRAPH, HEADING, LIST_ITEM, CODE_BLOCK, RULE };

struct MarkdownBlock {
    MarkdownBlockKind kind = MarkdownBlockKind::PARAGRAPH;
    int level = 0;      // heading level 1..6
    int indent = 0;     // list nesting depth (0 outside lists, 1 for a top-level item and its paragraphs)
    std::string marker; // a list item's marker: "*" for bullets, "3." for numbered items
    bool quote = false; // inside a block quote
    std::vector<MarkdownRun> runs;

    // All run texts joined; what the block reads as plain text.
    std::string plain_text() const;
};

struct MarkdownDocument {
    std::vector<MarkdownBlock> blocks;
};

// Parses CommonMark with autolinks; raw HTML stays literal text and entities are decoded. Never fails: text that is
// not Markdown comes back as paragraphs.
MarkdownDocument parse_markdown(std::string_view text);

} // namespace zelvane
