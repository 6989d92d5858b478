// Time values of the raw-data path. The type is handed to IQ processors, so it lives header-only with the plug-in
// headers; the program's code includes it from here like any other common type.
#pragma once

#include "zelvane_plugins/prec_time.h"
