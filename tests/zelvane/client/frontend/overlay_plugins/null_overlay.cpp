// A plug-in whose factory makes nothing.
#include "zelvane_plugins/overlay_iface.h"

extern "C" zelvane_plugins::OverlayIface *createOverlayPlugin() {
    return nullptr;
}
