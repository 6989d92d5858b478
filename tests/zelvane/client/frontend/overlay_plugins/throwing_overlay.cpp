// A plug-in whose factory fails with an exception.
#include "zelvane_plugins/overlay_iface.h"

#include <stdexcept>

ZELVANE_PLUGIN_INTERFACE_VERSION_EXPORT;

extern "C" zelvane_plugins::OverlayIface *createOverlayPlugin() {
    throw std::runtime_error("no licence for this overlay");
}
