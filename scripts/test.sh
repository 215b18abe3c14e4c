#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs the whole test suite
# under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TAMZIL_TEST_BUILD_DIR:-$root/build/test}"

bash "$root/scripts/setup.sh"
# The host's folders include each other one way only.
bash "$root/scripts/check-layers.sh"

# The agents' real programs that the tests run (the pinned lock under tests/AgentPrograms)
# and the sidecars' SDKs (their committed locks), installed once outside the build tree and
# reused while each lock is unchanged.
programs="${TAMZIL_TEST_PROGRAMS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/tamzil-test-programs}"
# install_locked <folder with package.json and package-lock.json> <target> <what the install makes>
install_locked() {
  if ! cmp -s "$1/package-lock.json" "$2/package-lock.json" || [ ! -e "$2/$3" ]; then
    echo "test programs: installing the packages of $1 into $2"
    rm -rf "${2:?}"
    mkdir -p "$2"
    cp "$1/package.json" "$1/package-lock.json" "$2/"
    (cd "$2" && npm ci --no-audit --no-fund --loglevel=error)
  fi
}
install_locked "$root/tests/AgentPrograms" "$programs" node_modules/.bin/codex
for sidecar in claude-sidecar copilot-sidecar; do
  install_locked "$root/Tamzil_Host/AgentDrivers/Sidecars/$sidecar" "$programs/$sidecar" node_modules
done
install_locked "$root/tests/Tamzil_Host/Preview/ws-peer" "$programs/preview-ws-peer" node_modules/ws
export TAMZIL_TEST_PROGRAMS_DIR="$programs"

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
# The cases write repositories, stores and databases to temporary folders; in memory,
# when the machine has room there, their fsyncs cost nothing.
if [ -z "${TMPDIR:-}" ] && [ -w /dev/shm ] && [ "$(df --output=avail -k /dev/shm | tail -1)" -ge 4194304 ]; then
  TMPDIR="$(mktemp -d /dev/shm/tamzil-tests.XXXXXX)"
  export TMPDIR
  trap 'rm -rf "$TMPDIR"' EXIT
fi
# Many cases wait on servers and child processes: on a small machine two more than the
# cores keep them busy; on a larger one more cases than cores only slow each other.
ctest --output-on-failure --parallel "$((jobs <= 4 ? jobs + 2 : jobs))" --timeout 300
