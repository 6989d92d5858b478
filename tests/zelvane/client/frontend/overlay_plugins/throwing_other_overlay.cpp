// A plug-in whose factory throws something that is not a std::exception.
#include "zelvane_plugins/overlay_iface.h"

extern "C" zelvane_plugins::OverlayIface *createOverlayPlugin() {
    throw 42;
}
