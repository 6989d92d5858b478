// Where the last frame drew the controls that a program names, so that its window can be driven by input in tests
// and demos (click "OK") without knowing the layout.
#pragma once

#include <optional>
#include <string>

namespace zelvane {

struct ItemRect {
    float x0, y0, x1, y1;
    float center_x() const { return (x0 + x1) * 0.5f; }
    float center_y() const { return (y0 + y1) * 0.5f; }
};

// Records the rectangle of the last drawn item under `name` (GUI thread).
void note_item_rect(const std::string &name);
// The rectangle last recorded under `name`; none when the control was never drawn.
std::optional<ItemRect> noted_item_rect(const std::string &name);
// Forgets every rectangle (a control that is no longer drawn then has none).
void clear_item_rects();

// ImGui::Button that records its rectangle under its label.
bool noted_button(const char *label);

} // namespace zelvane
