// Which of a window's modal popups is open, so that several that want to be open at once take turns.
#pragma once

#include <deque>
#include <set>
#include <string>

namespace zelvane {

// The GUI library keeps one popup per level: opening a popup replaces a different one open at the same level. Two
// popups that are opened again every frame would then replace each other every frame, both stay hidden, and every
// click is swallowed. Here each popup of one level asks for its turn every frame while it wants to be open; the
// first to ask is shown and takes the input, the others wait in the order they asked, and the next one is shown once
// the front one no longer wants to be open.
//
// GUI thread only. Keys name popups (one key per backend for a popup that each backend may show).
class PopupQueue {
public:
    // Once per frame, inside the frame and before the first turn(): forgets the popups that did not ask in the last
    // frame, and closes a modal of this level that nobody drew in the last frame (its owner stopped wanting it while
    // it was open; left open it would block every click).
    void begin_frame();

    // With `wanted`, `key` joins the back of the queue unless it is queued; without, it leaves the queue. True when
    // `key` is wanted and at the front: the caller then opens its popup (every frame) and draws it.
    bool turn(const std::string &key, bool wanted);

    // The popup whose turn it is; empty when none wants to be open.
    std::string front() const;
    // Every queued popup, the front first.
    const std::deque<std::string> &queued() const { return queue; }

private:
    std::deque<std::string> queue;
    std::set<std::string> asked; // keys that asked since begin_frame
};

} // namespace zelvane
