// A plug-in whose factory makes nothing.
#include "zelvane_plugins/overlay_iface.h"

ZELVANE_PLUGIN_INTERFACE_VERSION_EXPORT;

extern "C" zelvane_plugins::OverlayIface *createOverlayPlugin() {
    return nullptr;
}
