/* SPDX-License-Identifier: MIT */
/* MODE WAY [MAPS]: fails in libplug.so as MODE says (see plug.h), called from main where WAY is
   "direct" or, where it is "plugin", through libplugin.so, which it opens with dlopen from its
   own folder. MAPS gets a copy of /proc/self/maps, made once the plugin is open. */
#include "plug.h"
#include "copymaps.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    int (*Run)(const char*) = NULL;
    if (strcmp(argv[2], "plugin") == 0) {
        char Path[4096];
        const char* Slash = strrchr(argv[0], '/');
        const int Folder = Slash != NULL ? (int)(Slash - argv[0] + 1) : 0;
        snprintf(Path, sizeof Path, "%.*slibplugin.so", Folder, argv[0]);
        void* Plugin = dlopen(Path, RTLD_NOW);
        Run = Plugin != NULL ? (int (*)(const char*))dlsym(Plugin, "PluginRun") : NULL;
        if (Run == NULL) return 3;
    }
    if (argc > 3) CopyMaps(argv[3]);
    if (Run != NULL) {
        int Result = Run(argv[1]); /* @app-plugin */
        return Result == 12345 ? 1 : 0;
    }
    int Result = PlugAct(argv[1]); /* @app-direct */
    return Result == 12345 ? 1 : 0;
}
