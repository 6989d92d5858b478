// Recovery of the GUI's begin/end stacks after an exception left a part of a frame half drawn.
#pragma once

namespace zelvane {

// Marks the window stack where it stands (GUI thread, inside a frame). restore() ends, innermost first, every table,
// tab bar, tree, group, pushed id, style and popup or child window begun after the mark, so that the frame can go
// on (and end) as if the failed part had returned normally.
class GuiStackMark {
public:
    GuiStackMark();
    void restore() const;

private:
    int window_depth;
};

} // namespace zelvane
