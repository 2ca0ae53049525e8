/* SPDX-License-Identifier: MIT */
/* libplugin.so, opened by the program with dlopen: calls into libplug.so. */
#include "plug.h"

volatile int PluginSink;

__attribute__((noinline)) int PluginRun(const char* Mode) {
    int Result = PlugAct(Mode); /* @plugin-run */
    return Result + PluginSink;
}
