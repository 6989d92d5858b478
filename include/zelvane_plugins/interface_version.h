// The version of the plug-in interface: every header of this folder taken together. A plug-in library exports the
// version of the headers it was compiled with, and the Explorer refuses a library that carries another version or
// none, before it calls its factory or any interface (its load-time initialisers run when it is loaded): a plug-in
// built against another layout of these types would otherwise be called through the wrong virtual slots or read the
// wrong members.
//
// Threads: constants only; the export is read once by the loader while it loads the library.
#pragma once

#include <cstdint>

namespace zelvane_plugins {

// Raised whenever anything a plug-in sees changes its layout or meaning: a virtual slot or signature of the
// interfaces, a member of PortalBounds, MouseState, PrecTime or the IQ records, the type of an extra field.
inline constexpr std::uint32_t PLUGIN_INTERFACE_VERSION = 1;

// The plain name of the exported version: a `const std::uint32_t` holding the PLUGIN_INTERFACE_VERSION the plug-in
// was compiled with.
inline constexpr const char *PLUGIN_INTERFACE_VERSION_SYMBOL = "zelvanePluginInterfaceVersion";

} // namespace zelvane_plugins

// Written once at namespace scope in a plug-in's source, followed by a semicolon, it exports the version of the
// headers that the plug-in is compiled with.
#define ZELVANE_PLUGIN_INTERFACE_VERSION_EXPORT                                                                        \
    extern "C" __attribute__((visibility("default"))) const std::uint32_t zelvanePluginInterfaceVersion =              \
        zelvane_plugins::PLUGIN_INTERFACE_VERSION
