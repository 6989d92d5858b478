// Drawing Markdown panes (help, agreement, About, error texts) with the GUI library.
#include "zelvane/common/gui/markdown_renderer.h"

#include "zelvane/common/gui/link_opener.h"
#include "zelvane/common/gui/markdown_document.h"

#include <imgui.h>

#include <algorithm>
#include <string>

namespace zelvane {

namespace {

// Number of bytes of the UTF-8 character that begins with `lead`.
int utf8_length(char lead) {
    // The lead byte is cast to unsigned so that bytes above 0x7F compare as 128 to 255 and not as
    // negative chars. The ranges are tested from the highest down, so 0xC3 fails the 0xF0 and 0xE0
    // tests and gives 2. Any byte below 0xC0, whether ASCII or a continuation byte, counts as 1.
    auto byte = static_cast<unsigned char>(lead);
    if (byte >= 0xF0) {
        return 4;
    }
    if (byte >= 0xE0) {
        return 3;
    }
    if (byte >= 0xC0) {
        return 2;
    }
    return 1;
}

// Only space and tab count as blank; the layout drops them at the start of a wrapped line.
bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Lays styled runs out as wrapped lines of text items, continuing each run where the previous one stopped.
class InlineLayout {
public:
    // The text colour is read here, before any run pushes its own, so that link tooltips can
    // restore it. The left edge and the wrap edge come from the cursor and the free width at
    // construction. An Indent that draw_block applies before the layout is made therefore shifts
    // and narrows the whole block, and the wrap edge stays fixed for the block.
    explicit InlineLayout(const MarkdownConfig &config)
        : config_(config), text_color_(ImGui::GetStyle().Colors[ImGuiCol_Text]) {
        line_start_x_ = ImGui::GetCursorScreenPos().x;
        wrap_right_ = line_start_x_ + ImGui::GetContentRegionAvail().x;
        cursor_x_ = line_start_x_;
    }

    // Strong runs use the third heading font (headings[2]) when one is set, otherwise the current
    // font. A link's colour wins over emphasis. Each pass of the loop below does one thing: it
    // takes a line feed, drops leading blanks, breaks the line, or draws one piece up to the wrap
    // position.
    void draw(const MarkdownRun &run) {
        ImFont *font = ImGui::GetFont();
        if (run.strong && config_.headings[2].font != nullptr) {
            font = config_.headings[2].font;
        }
        ImGui::PushFont(font);
        const ImGuiStyle &style = ImGui::GetStyle();
        ImVec4 color = style.Colors[ImGuiCol_Text];
        if (!run.link.empty()) {
            color = style.Colors[ImGuiCol_ButtonHovered];
        } else if (run.emphasis) {
            color = style.Colors[ImGuiCol_TextDisabled];
        }
        ImGui::PushStyleColor(ImGuiCol_Text, color);

        const char *p = run.text.data();
        const char *end = p + run.text.size();
        while (p < end) {
            if (*p == '\n') {
                new_line();
                ++p;
                continue;
            }
            // At a line start, leading blanks are skipped so that wrapped lines do not begin with
            // a space. A rest made only of blanks draws nothing.
            if (at_line_start_) {
                while (p < end && is_blank(*p)) {
                    ++p;
                }
                if (p == end) {
                    break;
                }
            }
            // Wrapping is looked for only up to the next hard line break, so a line feed is always
            // handled by the branch above.
            const char *line_end = p;
            while (line_end < end && *line_end != '\n') {
                ++line_end;
            }
            float available = wrap_right_ - cursor_x_;
            // CalcWordWrapPositionA measures in the font's base size, and scale converts that to
            // the size in use. For example, a 13 px font drawn at 26 px gives a scale of 2.
            float scale = ImGui::GetFontSize() / font->FontSize;
            const char *cut = font->CalcWordWrapPositionA(scale, p, line_end, available);
            if (cut > line_end) {
                cut = line_end;
            }
            float width = ImGui::CalcTextSize(p, cut).x;
            // When the line already holds text, the same text is retried from a fresh line with
            // the full width. At a line start this test is skipped, so the loop cannot spin: the
            // text is drawn even if it overflows.
            if (!at_line_start_ && (cut == p || width > available)) {
                // The next word does not fit behind what this line already holds.
                new_line();
                continue;
            }
            // Taking one whole UTF-8 character guarantees progress without splitting a multi-byte
            // character.
            if (cut == p) {
                cut = p + utf8_length(*p); // a single character wider than the pane still has to go somewhere
            }
            segment(p, cut, run);
            p = cut;
            // Text left before line_end means the piece was cut by wrapping, so the next piece
            // starts a new line.
            if (p < line_end) {
                new_line();
            }
        }
        ImGui::PopStyleColor();
        ImGui::PopFont();
    }

private:
    // NewLine is only issued when nothing was drawn on the current line. After a segment, the text
    // item has already moved the cursor below it, and the next item without SameLine starts lower
    // by itself. So a single line feed breaks the line, and two in a row leave one empty line.
    void new_line() {
        if (at_line_start_) {
            ImGui::NewLine();
        }
        at_line_start_ = true;
        cursor_x_ = line_start_x_;
    }

    // SameLine(0, 0) glues a continuing piece to the previous one with no gap. For code, the
    // background is drawn before the text at the text's exact size so that the text sits on it.
    // cursor_x_ is then taken from the item's right edge, so the next width check subtracts what
    // is already drawn.
    void segment(const char *begin, const char *end, const MarkdownRun &run) {
        if (!at_line_start_) {
            ImGui::SameLine(0.0f, 0.0f);
        }
        ImVec2 position = ImGui::GetCursorScreenPos();
        ImVec2 size = ImGui::CalcTextSize(begin, end);
        ImDrawList *draw_list = ImGui::GetWindowDrawList();
        if (run.code) {
            draw_list->AddRectFilled(position, ImVec2(position.x + size.x, position.y + size.y),
                                     ImGui::GetColorU32(ImGuiCol_FrameBg));
        }
        ImGui::TextUnformatted(begin, end);
        at_line_start_ = false;
        cursor_x_ = ImGui::GetItemRectMax().x;
        if (!run.link.empty()) {
            link_item(run);
        }
    }

    // It acts only while the piece is hovered: it underlines the piece's bottom edge, shows a hand
    // cursor and a tooltip with the address, and reports a click. The text passed on is this run's
    // text only. Without a callback, clicks are ignored.
    void link_item(const MarkdownRun &run) {
        if (!ImGui::IsItemHovered()) {
            return;
        }
        ImVec2 min = ImGui::GetItemRectMin();
        ImVec2 max = ImGui::GetItemRectMax();
        ImGui::GetWindowDrawList()->AddLine(ImVec2(min.x, max.y), max, ImGui::GetColorU32(ImGuiCol_ButtonHovered));
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        // The tooltip is a window of its own and must not take the link colour pushed for the run.
        ImGui::PushStyleColor(ImGuiCol_Text, text_color_);
        ImGui::SetTooltip("%s Open in browser\n%s", config_.link_icon.c_str(), run.link.c_str());
        ImGui::PopStyleColor();
        if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) && config_.link_callback != nullptr) {
            config_.link_callback(MarkdownLinkCallbackData{run.text, run.link, config_.user_data, run.image});
        }
    }

    // Held by reference, so the config must outlive the layout; draw_runs keeps the layout local
    // to one call.
    const MarkdownConfig &config_;
    ImVec4 text_color_;
    float line_start_x_ = 0.0f;
    float wrap_right_ = 0.0f;
    float cursor_x_ = 0.0f;
    bool at_line_start_ = true;
};

// A fresh layout per block makes every block start at the left edge on its own line. A block
// without runs still takes one line's height.
void draw_runs(const MarkdownBlock &block, const MarkdownConfig &config) {
    InlineLayout layout(config);
    for (const MarkdownRun &run : block.runs) {
        layout.draw(run);
    }
    if (block.runs.empty()) {
        ImGui::NewLine();
    }
}

// The marker is drawn straight into the draw list, left of the cursor in the indent gutter, so it
// does not move the cursor. With a font size of 16 the indent is 24 px, and the bullet centre sits
// 12 px left of the text with a radius of 0.18 line heights. A numbered marker is right-aligned
// one item spacing before the text.
void draw_list_marker(const MarkdownBlock &block, float indent_width) {
    ImVec2 cursor = ImGui::GetCursorScreenPos();
    float line_height = ImGui::GetTextLineHeight();
    ImDrawList *draw_list = ImGui::GetWindowDrawList();
    ImU32 color = ImGui::GetColorU32(ImGuiCol_Text);
    if (block.marker == "*") {
        draw_list->AddCircleFilled(ImVec2(cursor.x - indent_width * 0.5f, cursor.y + line_height * 0.5f),
                                   line_height * 0.18f, color);
    } else {
        float width = ImGui::CalcTextSize(block.marker.c_str()).x;
        draw_list->AddText(ImVec2(cursor.x - width - ImGui::GetStyle().ItemSpacing.x, cursor.y), color,
                           block.marker.c_str());
    }
}

// The background is drawn first and the text is then drawn over it at the padding offset. The
// cursor is reset and a Dummy of the full box size is placed, so the layout moves down by the box
// and not by the text. The box is at least as wide as the pane and grows with longer lines, since
// code is not wrapped. Run styles are ignored, because only the plain text is drawn.
void draw_code_block(const MarkdownBlock &block) {
    std::string text = block.plain_text();
    const ImGuiStyle &style = ImGui::GetStyle();
    ImVec2 text_size = ImGui::CalcTextSize(text.c_str(), text.c_str() + text.size());
    ImVec2 position = ImGui::GetCursorScreenPos();
    float width = std::max(ImGui::GetContentRegionAvail().x, text_size.x + 2.0f * style.FramePadding.x);
    ImVec2 size(width, text_size.y + 2.0f * style.FramePadding.y);
    ImGui::GetWindowDrawList()->AddRectFilled(position, ImVec2(position.x + size.x, position.y + size.y),
                                              ImGui::GetColorU32(ImGuiCol_FrameBg), style.FrameRounding);
    ImGui::SetCursorScreenPos(ImVec2(position.x + style.FramePadding.x, position.y + style.FramePadding.y));
    ImGui::TextUnformatted(text.c_str(), text.c_str() + text.size());
    ImGui::SetCursorScreenPos(position);
    ImGui::Dummy(size);
}

// The indent is 1.5 font sizes per nesting level, plus one step inside a quote. With a font size
// of 16, an item at depth 1 in a quote is indented 48 px. The colour and indent pushes are undone
// in reverse order after the switch.
void draw_block(const MarkdownBlock &block, const MarkdownConfig &config, bool first) {
    float indent_width = ImGui::GetFontSize() * 1.5f;
    float indent = indent_width * static_cast<float>(block.indent + (block.quote ? 1 : 0));
    if (indent > 0.0f) {
        ImGui::Indent(indent);
    }
    if (block.quote) {
        ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]);
    }
    switch (block.kind) {
    case MarkdownBlockKind::HEADING: {
        // Level 5 maps to index 2, and a level of 0 or below maps to index 0.
        const MarkdownHeadingFormat &format =
            config.headings[static_cast<std::size_t>(std::clamp(block.level, 1, 3) - 1)];
        // Only a heading that is not the first block gets space above it.
        if (!first) {
            ImGui::Spacing();
        }
        if (format.font != nullptr) {
            ImGui::PushFont(format.font);
        }
        // A strong run inside a heading switches to the third heading font in draw, instead of
        // this heading's font.
        draw_runs(block, config);
        if (format.font != nullptr) {
            ImGui::PopFont();
        }
        if (format.separator) {
            ImGui::Separator();
        }
        break;
    }
    case MarkdownBlockKind::LIST_ITEM:
        draw_list_marker(block, indent_width);
        draw_runs(block, config);
        break;
    case MarkdownBlockKind::CODE_BLOCK:
        draw_code_block(block);
        ImGui::Spacing();
        break;
    case MarkdownBlockKind::RULE:
        ImGui::Separator();
        break;
    case MarkdownBlockKind::PARAGRAPH:
        draw_runs(block, config);
        ImGui::Spacing();
        break;
    }
    if (block.quote) {
        ImGui::PopStyleColor();
    }
    if (indent > 0.0f) {
        ImGui::Unindent(indent);
    }
}

} // namespace

// A function-local static: it is made on the first call and lives until the program ends. The
// default arguments of render_markdown call this each time.
MarkdownConfig &markdown_config() {
    static MarkdownConfig config;
    return config;
}

// Clicks on image descriptions are dropped; only real links are opened.
void markdown_link_callback(const MarkdownLinkCallbackData &data) {
    if (!data.is_image) {
        open_link(data.link);
    }
}

// first lets draw_block skip the space above a heading that opens the document.
void render_markdown(const MarkdownDocument &document, const MarkdownConfig &config) {
    bool first = true;
    for (const MarkdownBlock &block : document.blocks) {
        draw_block(block, config, first);
        first = false;
    }
}

// The text is parsed again on every call, so a pane drawn every frame parses every frame. The
// document overload avoids that.
void render_markdown(std::string_view markdown, const MarkdownConfig &config) {
    render_markdown(parse_markdown(markdown), config);
}

} // namespace zelvane
