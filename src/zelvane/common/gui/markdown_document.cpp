// A Markdown text broken into the blocks and styled runs that the Markdown panes draw.
#include "zelvane/common/gui/markdown_document.h"

#include "zelvane/common/base/utf8.h"

#include <md4c.h>

#include <charconv>
#include <cstdint>
#include <map>

namespace zelvane {

namespace {

// "&amp;", "&#65;", "&#x41;" and the few named entities that help texts use; others stay as written.
std::string decode_entity(std::string_view entity) {
    std::string out;
    // The entity includes its '&' and ';'. For "&#65;" (size 5) the digits are substr(2, 2) =
    // "65", and for "&#x41;" (size 6) substr(3, 2) = "41". A shorter text such as "&#;" falls
    // through to the named table and comes back unchanged.
    if (entity.size() >= 4 && entity[1] == '#') {
        bool hex = entity[2] == 'x' || entity[2] == 'X';
        std::string_view digits = entity.substr(hex ? 3 : 2, entity.size() - (hex ? 4 : 3));
        std::uint32_t code = 0;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
        // Digits that overflow 32 bits, an empty digit run or any trailing character yield the
        // replacement character.
        if (error != std::errc() || end != digits.data() + digits.size()) {
            code = REPLACEMENT_CHARACTER;
        }
        // Markdown allows no NUL character, not even through a reference.
        append_utf8(out, code == 0 ? REPLACEMENT_CHARACTER : code);
        return out;
    }
    static const std::map<std::string_view, std::uint32_t> named = {
        {"&amp;", '&'},      {"&lt;", '<'},       {"&gt;", '>'},        {"&quot;", '"'},    {"&apos;", '\''},
        {"&nbsp;", 0xA0},    {"&copy;", 0xA9},    {"&reg;", 0xAE},      {"&deg;", 0xB0},    {"&times;", 0xD7},
        {"&ndash;", 0x2013}, {"&mdash;", 0x2014}, {"&hellip;", 0x2026}, {"&bull;", 0x2022}, {"&trade;", 0x2122},
    };
    auto found = named.find(entity);
    // An unknown name such as "&foo;" is returned exactly as written.
    if (found == named.end()) {
        return std::string(entity);
    }
    append_utf8(out, found->second);
    return out;
}

std::string attribute_text(const MD_ATTRIBUTE &attribute) {
    std::string out;
    // Without substring offsets the attribute is plain text.
    if (attribute.substr_offsets == nullptr) {
        return std::string(attribute.text, attribute.size);
    }
    // The offset array ends with an entry equal to the attribute's size, so entry i + 1 is always
    // the end of piece i.
    for (int i = 0; attribute.substr_offsets[i] < attribute.size; ++i) {
        MD_OFFSET begin = attribute.substr_offsets[i];
        MD_OFFSET end = attribute.substr_offsets[i + 1];
        std::string_view piece(attribute.text + begin, end - begin);
        if (attribute.substr_types[i] == MD_TEXT_ENTITY) {
            out += decode_entity(piece);
        } else if (attribute.substr_types[i] == MD_TEXT_NULLCHAR) {
            append_utf8(out, REPLACEMENT_CHARACTER);
        } else {
            out += piece;
        }
    }
    return out;
}

// Receives the md4c callbacks in document order and turns them into flat blocks. `current_` is the
// index of the block that takes text (-1 for none), `lists_` the stack of open lists, and the span
// fields are nesting counters.
class Builder {
public:
    MarkdownDocument document;

    // Most block kinds close the current block first, so text never runs on from the block before.
    int enter_block(MD_BLOCKTYPE type, void *detail) {
        switch (type) {
        case MD_BLOCK_QUOTE:
            close();
            ++quote_depth_;
            break;
        case MD_BLOCK_UL:
            close();
            // An unordered list has no numbering; its items get the marker "*".
            lists_.push_back({false, 0, 0});
            break;
        case MD_BLOCK_OL: {
            close();
            auto *ol = static_cast<MD_BLOCK_OL_DETAIL *>(detail);
            lists_.push_back({true, ol->start, ol->mark_delimiter});
            break;
        }
        case MD_BLOCK_LI: {
            close();
            MarkdownBlock &item = open(MarkdownBlockKind::LIST_ITEM);
            List &list = lists_.empty() ? fallback_list_ : lists_.back();
            // A list starting at 3 with delimiter '.' numbers its items "3.", "4.", and so on. An
            // item outside any list uses the unordered fallback.
            item.marker = list.ordered ? std::to_string(list.next++) + list.delimiter : "*";
            // The item has no text yet, so its first paragraph may write into the item itself.
            fresh_item_ = true;
            break;
        }
        case MD_BLOCK_HR:
            close();
            // A rule takes no text, so it is closed at once.
            open(MarkdownBlockKind::RULE);
            close();
            break;
        case MD_BLOCK_H:
            close();
            open(MarkdownBlockKind::HEADING).level = static_cast<int>(static_cast<MD_BLOCK_H_DETAIL *>(detail)->level);
            break;
        case MD_BLOCK_CODE:
            close();
            open(MarkdownBlockKind::CODE_BLOCK);
            break;
        case MD_BLOCK_P:
        case MD_BLOCK_HTML:
            // The first paragraph of a loose list item is the item's own text.
            if (!(fresh_item_ && current_ >= 0)) {
                close();
                open(MarkdownBlockKind::PARAGRAPH);
            }
            fresh_item_ = false;
            break;
        // Other kinds, the document itself among them, open nothing; their text goes to the
        // current block or to a paragraph that append opens.
        default:
            break;
        }
        return 0;
    }

    int leave_block(MD_BLOCKTYPE type) {
        switch (type) {
        case MD_BLOCK_QUOTE:
            close();
            --quote_depth_;
            break;
        case MD_BLOCK_UL:
        case MD_BLOCK_OL:
            close();
            // The stack is checked before popping, so an unbalanced leave cannot pop an empty
            // stack.
            if (!lists_.empty()) {
                lists_.pop_back();
            }
            break;
        case MD_BLOCK_CODE:
            if (current_ >= 0) {
                auto &runs = document.blocks[static_cast<std::size_t>(current_)].runs;
                // One trailing newline of the last run is dropped, so the code "a\nb\n" shows as
                // two lines with no empty third.
                if (!runs.empty() && !runs.back().text.empty() && runs.back().text.back() == '\n') {
                    runs.back().text.pop_back();
                }
            }
            close();
            break;
        case MD_BLOCK_LI:
        case MD_BLOCK_H:
        case MD_BLOCK_P:
        case MD_BLOCK_HTML:
            close();
            break;
        default:
            break;
        }
        return 0;
    }

    // Counters rather than flags keep a style on until the outermost span of its kind closes.
    int enter_span(MD_SPANTYPE type, void *detail) {
        switch (type) {
        case MD_SPAN_EM:
            ++emphasis_;
            break;
        case MD_SPAN_STRONG:
            ++strong_;
            break;
        case MD_SPAN_CODE:
            ++code_;
            break;
        case MD_SPAN_A:
            links_.push_back(attribute_text(static_cast<MD_SPAN_A_DETAIL *>(detail)->href));
            break;
        case MD_SPAN_IMG:
            // An image's source goes on the link stack, so its alt text becomes a run carrying
            // both the source and the image flag.
            links_.push_back(attribute_text(static_cast<MD_SPAN_IMG_DETAIL *>(detail)->src));
            ++image_;
            break;
        default:
            break;
        }
        return 0;
    }

    int leave_span(MD_SPANTYPE type) {
        switch (type) {
        case MD_SPAN_EM:
            --emphasis_;
            break;
        case MD_SPAN_STRONG:
            --strong_;
            break;
        case MD_SPAN_CODE:
            --code_;
            break;
        case MD_SPAN_A:
            // Popping restores the enclosing link, if there is one, for the text that follows.
            links_.pop_back();
            break;
        case MD_SPAN_IMG:
            links_.pop_back();
            --image_;
            break;
        default:
            break;
        }
        return 0;
    }

    int text(MD_TEXTTYPE type, std::string_view text) {
        switch (type) {
        case MD_TEXT_NULLCHAR: {
            std::string replacement;
            append_utf8(replacement, REPLACEMENT_CHARACTER);
            append(replacement);
            break;
        }
        // A hard break keeps the line break, while a soft break joins the paragraph's lines with a
        // space.
        case MD_TEXT_BR:
            append("\n");
            break;
        case MD_TEXT_SOFTBR:
            append(" ");
            break;
        case MD_TEXT_ENTITY:
            append(decode_entity(text));
            break;
        default:
            // Normal text, code text and any other kind are appended as given.
            append(text);
            break;
        }
        return 0;
    }

private:
    struct List {
        bool ordered;
        // The number the next item gets; it starts at the list's start value.
        unsigned next;
        char delimiter;
    };

    // The block's indent is the number of open lists, and it is marked as quoted inside any quote.
    // The returned reference is valid only until the next block is pushed.
    MarkdownBlock &open(MarkdownBlockKind kind) {
        MarkdownBlock block;
        block.kind = kind;
        block.indent = static_cast<int>(lists_.size());
        block.quote = quote_depth_ > 0;
        document.blocks.push_back(std::move(block));
        current_ = static_cast<int>(document.blocks.size()) - 1;
        return document.blocks.back();
    }

    // Text that arrives after this opens a new paragraph.
    void close() {
        current_ = -1;
        fresh_item_ = false;
    }

    void append(std::string_view text) {
        // Empty text creates neither a block nor a run.
        if (text.empty()) {
            return;
        }
        if (current_ < 0) {
            // Text that follows a nested list inside a list item continues the item as a paragraph.
            open(MarkdownBlockKind::PARAGRAPH);
        }
        fresh_item_ = false;
        MarkdownBlock &block = document.blocks[static_cast<std::size_t>(current_)];
        MarkdownRun run;
        run.strong = strong_ > 0;
        run.emphasis = emphasis_ > 0;
        // Text in a code block is always code-styled, even outside a code span.
        run.code = code_ > 0 || block.kind == MarkdownBlockKind::CODE_BLOCK;
        run.link = links_.empty() ? std::string() : links_.back();
        run.image = image_ > 0;
        // A run with the same style as the last one is merged into it, so "a", " ", "b" become the
        // single run "a b".
        if (!block.runs.empty()) {
            MarkdownRun &last = block.runs.back();
            if (last.strong == run.strong && last.emphasis == run.emphasis && last.code == run.code &&
                last.link == run.link && last.image == run.image) {
                last.text += text;
                return;
            }
        }
        run.text = std::string(text);
        block.runs.push_back(std::move(run));
    }

    std::vector<List> lists_;
    List fallback_list_{false, 0, 0};
    int current_ = -1;
    bool fresh_item_ = false;
    int quote_depth_ = 0;
    int strong_ = 0;
    int emphasis_ = 0;
    int code_ = 0;
    int image_ = 0;
    std::vector<std::string> links_;
};

} // namespace

// All runs concatenated, with their styles dropped.
std::string MarkdownBlock::plain_text() const {
    std::string text;
    for (const MarkdownRun &run : runs) {
        text += run.text;
    }
    return text;
}

// Every callback returns 0, so md4c never stops on the builder's account.
MarkdownDocument parse_markdown(std::string_view text) {
    Builder builder;
    MD_PARSER parser{};
    // Raw HTML is not recognised, and bare web and mail addresses become links.
    parser.flags = MD_FLAG_NOHTML | MD_FLAG_PERMISSIVEURLAUTOLINKS | MD_FLAG_PERMISSIVEEMAILAUTOLINKS;
    // The lambdas capture nothing, so they convert to the plain function pointers md4c takes;
    // `user` is the builder.
    parser.enter_block = [](MD_BLOCKTYPE type, void *detail, void *user) {
        return static_cast<Builder *>(user)->enter_block(type, detail);
    };
    parser.leave_block = [](MD_BLOCKTYPE type, void *, void *user) {
        return static_cast<Builder *>(user)->leave_block(type);
    };
    parser.enter_span = [](MD_SPANTYPE type, void *detail, void *user) {
        return static_cast<Builder *>(user)->enter_span(type, detail);
    };
    parser.leave_span = [](MD_SPANTYPE type, void *, void *user) {
        return static_cast<Builder *>(user)->leave_span(type);
    };
    parser.text = [](MD_TEXTTYPE type, const MD_CHAR *chars, MD_SIZE size, void *user) {
        return static_cast<Builder *>(user)->text(type, std::string_view(chars, size));
    };
    // md4c looks one byte past the text it is given, so it gets a copy that ends in a NUL, whatever the view was cut
    // from.
    const std::string terminated(text);
    if (md_parse(terminated.c_str(), static_cast<MD_SIZE>(terminated.size()), &parser, &builder) != 0) {
        // Only an allocation failure inside the parser gets here; show the text as it is.
        MarkdownDocument plain;
        MarkdownBlock block;
        // A single block holding the whole input as one unstyled run.
        block.runs.push_back(MarkdownRun{std::string(text)});
        plain.blocks.push_back(std::move(block));
        return plain;
    }
    // The document is moved out; the builder is discarded afterwards.
    return std::move(builder.document);
}

} // namespace zelvane
