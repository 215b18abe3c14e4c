#!/usr/bin/env bash
# Installs what is missing, builds the host program in Release and starts it.
# Arguments are passed on to the program (for example --headless).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TAMZIL_RUN_BUILD_DIR:-$root/build/release}"

bash "$root/scripts/setup.sh"

export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"

# A tree that another compiler configured (g++ built the program before) is configured afresh,
# keeping the project's settings it was given (-DTAMZIL_…), which a host started at login needs.
kept=()
if [ -f "$build/build.ninja" ] && ! grep -qs 'CMAKE_CXX_COMPILER_ID "Clang"' "$build"/CMakeFiles/*/CMakeCXXCompiler.cmake; then
  if [ -f "$build/CMakeCache.txt" ]; then
    mapfile -t kept < <(grep -E '^TAMZIL_[A-Za-z0-9_]+:(STRING|BOOL|PATH|FILEPATH|UNINITIALIZED)=' "$build/CMakeCache.txt" | sed 's/^/-D/')
  fi
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
if [ ! -f "$build/build.ninja" ] || [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja "${kept[@]}" -DCMAKE_BUILD_TYPE=Release -DTAMZIL_BUILD_TESTS=OFF
fi
cmake --build "$build" --parallel "$(nproc)" --target tamzil-host
# Sandboxes: the container tool's command lines over podman, when podman is there.
if command -v podman >/dev/null 2>&1; then export PATH="$build/Tamzil_Host/App/podman-shim:$PATH"; fi
exec "$build/Tamzil_Host/App/tamzil-host" "$@"
