#!/usr/bin/env bash
# The Wine prefix of a Windows build tree's tests.
#   wine-prefix.sh setup BUILD_DIR CA_CERT...  a fresh prefix, its wineserver kept running for
#                                            the tests, the code-signing CAs in the machine's Root
#                                            store
#   wine-prefix.sh cleanup BUILD_DIR         ends the prefix's wineserver
set -euo pipefail
action="$1" build="$2"
export WINEPREFIX="$build/wine/prefix" HOME="$build/wine/home" WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

case "$action" in
  setup)
    shift 2
    wineserver -k 2>/dev/null || true
    rm -rf "$WINEPREFIX" "$HOME"
    mkdir -p "$WINEPREFIX" "$HOME"
    start=$SECONDS
    # The first start prints its configuration lines and a harmless failure of the 32-bit
    # rundll32 (wine64 only); they are kept out of the tests' own output.
    wineboot -i >"$build/wine/wineboot.log" 2>&1 || { cat "$build/wine/wineboot.log"; exit 1; }
    wineserver -w
    # One server for all the tests: a program starts in a tenth of a second beside it. It
    # outlives this script, so it must not hold the test's output open (ctest would wait).
    wineserver -p </dev/null >/dev/null 2>&1
    # Wine starts the services a program needs beside it, and they stay with the server: their
    # output goes to a file too, not to the test's.
    for ca in "$@"; do
      if ! "$build/wine-run" "$build/tests/install_root_cert.exe" "Z:${ca//\//\\}" </dev/null \
          >"$build/wine/install_root_cert.log" 2>&1; then
        cat "$build/wine/install_root_cert.log"
        exit 1
      fi
    done
    echo "wine prefix ready in $((SECONDS - start)) s: $WINEPREFIX"
    ;;
  cleanup)
    wineserver -k 2>/dev/null || true
    ;;
  *)
    echo "usage: wine-prefix.sh setup|cleanup BUILD_DIR [CA_CERT...]" >&2
    exit 2
    ;;
esac
