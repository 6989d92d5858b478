// The bounds that a drag rectangle covers on either pane of a view, for every time direction.
// Threads: pure functions of their arguments; any thread (the tools call them on the GUI thread).
#pragma once

#include "zelvane_plugins/portal_bounds.h"

namespace zelvane {

class MouseState;

// The time and frequency limits under MouseState::get_drag_rect on the spectrogram; power copied from `bounds`.
zelvane_plugins::PortalBounds bounds_from_spec_rect(const MouseState &mouse, int time_direction,
                                                    const zelvane_plugins::PortalBounds &bounds);
// The frequency and power limits under the drag rectangle on the PSD; time copied from `bounds`.
zelvane_plugins::PortalBounds bounds_from_psd_rect(const MouseState &mouse, int time_direction,
                                                   const zelvane_plugins::PortalBounds &bounds);

} // namespace zelvane
