// How Markdown texts break into blocks and styled runs.
#include "zelvane/common/gui/markdown_document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

namespace zelvane {
namespace {

using Kind = MarkdownBlockKind;

// Lines of one paragraph are joined with a space. List items get indent 1, and a nested item gets
// indent 2. Markers are kept as written. A rule has no text. A fenced code block keeps its lines
// joined by "\n" without the fences. A quote becomes a paragraph with quote set.
TEST(MarkdownDocument, BlocksOfAHelpText) {
    const MarkdownDocument document = parse_markdown("# Quick Start\n"
                                                     "Intro line one\nline two.\n\n"
                                                     "## Steps\n"
                                                     "1. open\n2. click\n   * nested\n\n"
                                                     "---\n"
                                                     "```\ncode line 1\ncode line 2\n```\n"
                                                     "> quoted\n");
    struct Expected {
        Kind kind;
        int level;
        int indent;
        std::string marker;
        bool quote;
        std::string text;
    };
    const Expected expected[] = {
        {Kind::HEADING, 1, 0, "", false, "Quick Start"},
        {Kind::PARAGRAPH, 0, 0, "", false, "Intro line one line two."},
        {Kind::HEADING, 2, 0, "", false, "Steps"},
        {Kind::LIST_ITEM, 0, 1, "1.", false, "open"},
        {Kind::LIST_ITEM, 0, 1, "2.", false, "click"},
        {Kind::LIST_ITEM, 0, 2, "*", false, "nested"},
        {Kind::RULE, 0, 0, "", false, ""},
        {Kind::CODE_BLOCK, 0, 0, "", false, "code line 1\ncode line 2"},
        {Kind::PARAGRAPH, 0, 0, "", true, "quoted"},
    };
    ASSERT_EQ(document.blocks.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const MarkdownBlock &block = document.blocks[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(block.kind, expected[i].kind);
        EXPECT_EQ(block.level, expected[i].level);
        EXPECT_EQ(block.indent, expected[i].indent);
        EXPECT_EQ(block.marker, expected[i].marker);
        EXPECT_EQ(block.quote, expected[i].quote);
        EXPECT_EQ(block.plain_text(), expected[i].text);
    }
}

TEST(MarkdownDocument, InlineStylesAndLinks) {
    const MarkdownDocument document =
        parse_markdown("Plain **bold** *em* `code` [site](https://example.org) ![pic](https://example.org/p.png)");
    ASSERT_EQ(document.blocks.size(), 1u);
    // Each style change starts a new run. The initializer order is text, bold, emphasis, code,
    // link, image; an image run carries its alt text and its URL as the link.
    std::vector<MarkdownRun> expected = {
        {"Plain "}, {"bold", true},
        {" "},      {"em", false, true},
        {" "},      {"code", false, false, true},
        {" "},      {"site", false, false, false, "https://example.org"},
        {" "},      {"pic", false, false, false, "https://example.org/p.png", true},
    };
    EXPECT_EQ(document.blocks[0].runs, expected);
}

TEST(MarkdownDocument, AutolinksEntitiesAndBreaks) {
    const MarkdownDocument document =
        parse_markdown("Mail help@example.org or see https://example.org/docs &amp; more &#x41;&copy;\nsoft  \nhard");
    ASSERT_EQ(document.blocks.size(), 1u);
    const auto &runs = document.blocks[0].runs;
    // runs[1] and runs[3] are the two autolinks, separated by plain runs. A bare mail address
    // gains "mailto:", while the URL is kept as written.
    ASSERT_GE(runs.size(), 4u);
    EXPECT_EQ(runs[1].link, "mailto:help@example.org");
    EXPECT_EQ(runs[3].link, "https://example.org/docs");
    // Named and numeric entities are replaced by their characters. A single newline becomes a
    // space, while two trailing spaces before a newline keep a real line break.
    EXPECT_EQ(document.blocks[0].plain_text(),
              "Mail help@example.org or see https://example.org/docs & more A\xC2\xA9 soft\nhard");
}

TEST(MarkdownDocument, LooseListItemsKeepTheirTextOnTheMarker) {
    // The indented paragraph after a blank line stays its own block with indent 1, while the item
    // keeps only the text on its marker line.
    const MarkdownDocument document = parse_markdown("* first\n\n  more of first\n\n* second\n");
    ASSERT_EQ(document.blocks.size(), 3u);
    EXPECT_EQ(document.blocks[0].kind, Kind::LIST_ITEM);
    EXPECT_EQ(document.blocks[0].plain_text(), "first");
    EXPECT_EQ(document.blocks[1].kind, Kind::PARAGRAPH);
    EXPECT_EQ(document.blocks[1].indent, 1);
    EXPECT_EQ(document.blocks[1].plain_text(), "more of first");
    EXPECT_EQ(document.blocks[2].marker, "*");
}

TEST(MarkdownDocument, RawHtmlStaysLiteralText) {
    const MarkdownDocument document = parse_markdown("<script>alert(1)</script> and <a href=\"file:///x\">x</a>");
    ASSERT_EQ(document.blocks.size(), 1u);
    // Tags are kept as text, and no run becomes a link, not even the href inside the anchor.
    EXPECT_EQ(document.blocks[0].plain_text(), "<script>alert(1)</script> and <a href=\"file:///x\">x</a>");
    for (const MarkdownRun &run : document.blocks[0].runs) {
        EXPECT_TRUE(run.link.empty());
    }
}

TEST(MarkdownDocument, EmptyAndOddInputs) {
    EXPECT_TRUE(parse_markdown("").blocks.empty());
    EXPECT_TRUE(parse_markdown("\n\n   \n").blocks.empty());
    const std::string with_nul("a\0b", 3);
    ASSERT_EQ(parse_markdown(with_nul).blocks.size(), 1u);
    // The NUL byte is replaced rather than ending the text, so the "b" after it survives.
    EXPECT_EQ(parse_markdown(with_nul).blocks[0].plain_text(), "a\xEF\xBF\xBD"
                                                               "b");
    EXPECT_EQ(parse_markdown("#### deep").blocks.at(0).level, 4);
    // 1114112 is one past the largest Unicode code point. Both it and &#0; become the same
    // replacement as the NUL above.
    EXPECT_EQ(parse_markdown("&#1114112;&#0;").blocks.at(0).plain_text(), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Texts are often views into larger buffers (a file read whole, a help section): the parser must stay inside the
// view. Each text sits at the very end of a heap block of its own size, where a read past it is a fault.
TEST(MarkdownDocument, TextsCutFromLargerBuffersAreReadOnlyWithinTheirView) {
    // Each text stops in the middle of a construct, so the parser reaches the last byte while
    // still looking for what would close it.
    const char *texts[] = {
        "**bold", "[link](http://x", "`code", "<http://example.org", "a\\", "# head", "x  ", "| a |\n|---", "&amp",
        "1. "};
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        const std::string_view source(text);
        // make_unique<char[]>(n) allocates exactly n bytes with no terminator, so the view ends at
        // the end of the block.
        const auto block = std::make_unique<char[]>(source.size());
        std::copy(source.begin(), source.end(), block.get());
        const MarkdownDocument document = parse_markdown(std::string_view(block.get(), source.size()));
        // The same text given with a terminator reads the same.
        const MarkdownDocument expected = parse_markdown(std::string(text));
        ASSERT_EQ(expected.blocks.size(), document.blocks.size());
        for (size_t i = 0; i < document.blocks.size(); ++i)
            EXPECT_EQ(document.blocks[i].plain_text(), expected.blocks[i].plain_text());
    }
}

} // namespace
} // namespace zelvane
