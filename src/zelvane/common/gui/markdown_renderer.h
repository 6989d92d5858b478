// Drawing Markdown panes (help, agreement, About, error texts) with the GUI library.
// Threads: GUI thread only (ImGui); the process-wide `markdown_config` record is filled by the window set-up and read
// by the panes, both on that thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

struct ImFont;

namespace zelvane {

struct MarkdownDocument;

// What a clicked link hands to the link callback.
struct MarkdownLinkCallbackData {
    std::string_view text;
    std::string_view link;
    void *user_data = nullptr;
    bool is_image = false;
};

using MarkdownLinkCallback = void (*)(const MarkdownLinkCallbackData &data);

struct MarkdownHeadingFormat {
    ImFont *font = nullptr; // the current font when none
    bool separator = true;  // a line below the heading
};

// The settings of Markdown panes; the process-wide record is filled by the window set-up.
struct MarkdownConfig {
    MarkdownLinkCallback link_callback = nullptr;
    std::string link_icon;                           // shown in a link's tooltip
    std::array<MarkdownHeadingFormat, 3> headings{}; // levels 1, 2 and 3 (deeper levels use the third)
    void *user_data = nullptr;
};

// The one record shared by every Markdown pane of the program.
MarkdownConfig &markdown_config();

// Opens a clicked link (never an image) through the safe link opener.
void markdown_link_callback(const MarkdownLinkCallbackData &data);

// Draws Markdown into the current window, wrapped at its content width.
void render_markdown(std::string_view markdown, const MarkdownConfig &config = markdown_config());
void render_markdown(const MarkdownDocument &document, const MarkdownConfig &config = markdown_config());

} // namespace zelvane
