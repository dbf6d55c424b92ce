#!/usr/bin/env bash
# Runs one Windows program under Wine for the Windows build's tests (CMake's
# CMAKE_CROSSCOMPILING_EMULATOR): console only, no Mono or Gecko prompts, in the prefix that
# WINEPREFIX names (scripts/build-windows.sh makes one under the build directory).
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml="
exec wine "$@"
