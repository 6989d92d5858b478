// A plug-in whose factory fails with an exception.
#include "zelvane_plugins/overlay_iface.h"

#include <stdexcept>

extern "C" zelvane_plugins::OverlayIface *createOverlayPlugin() {
    throw std::runtime_error("no licence for this overlay");
}
