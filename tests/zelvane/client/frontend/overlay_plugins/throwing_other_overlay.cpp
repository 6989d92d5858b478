// A plug-in whose factory throws something that is not a std::exception.
#include "zelvane_plugins/overlay_iface.h"

ZELVANE_PLUGIN_INTERFACE_VERSION_EXPORT;

extern "C" zelvane_plugins::OverlayIface *createOverlayPlugin() {
    throw 42;
}
