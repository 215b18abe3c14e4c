#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs the whole test suite
# under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TAMZIL_TEST_BUILD_DIR:-$root/build/test}"

bash "$root/scripts/setup.sh"

# Let ccache hit across clones of the project in other folders.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
# The test suites include a precompiled header; ccache caches them only with these.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"

jobs="$(nproc)"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAMZIL_SANITIZE=ON -DTAMZIL_BUILD_TESTS=ON
fi
cmake --build "$build" --parallel "$jobs"
cd "$build"
# Most cases wait on servers and child processes: two per core keep the cores busy.
ctest --output-on-failure --parallel "$((jobs * 2))" --timeout 300
