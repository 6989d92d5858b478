// A plug-in the loader must refuse before calling it: built against another plug-in interface version
// (REFUSED_OTHER_VERSION) or exporting no version at all. Its factory throws, so a call would show in the log.
#include "zelvane_plugins/overlay_iface.h"

#include <cstdint>
#include <stdexcept>

#ifdef REFUSED_OTHER_VERSION
extern "C" __attribute__((visibility("default"))) const std::uint32_t zelvanePluginInterfaceVersion =
    zelvane_plugins::PLUGIN_INTERFACE_VERSION + 1;
#endif

extern "C" zelvane_plugins::OverlayIface *createOverlayPlugin() {
    throw std::runtime_error("the factory of a refused plug-in was called");
}
