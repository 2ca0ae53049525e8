/* SPDX-License-Identifier: MIT */
/* A plug-in of the crash-report tests, linked with the static library and keeping its symbols
   to itself (--exclude-libs), so that it arms its own copy; its host unloads it again. */
#include <quarnel/crash.h>

int PluginArm(void);

int PluginArm(void) {
    return quarnel_crash_install(0);
}
