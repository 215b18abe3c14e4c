#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs the whole test suite
# under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TAMZIL_TEST_BUILD_DIR:-$root/build/test}"

bash "$root/scripts/setup.sh"

# The agents' real programs that the tests run (the pinned lock under tests/AgentPrograms),
# installed once outside the build tree and reused while the lock is unchanged.
programs="${TAMZIL_TEST_PROGRAMS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/tamzil-test-programs}"
if ! cmp -s "$root/tests/AgentPrograms/package-lock.json" "$programs/package-lock.json" ||
   [ ! -x "$programs/node_modules/.bin/codex" ]; then
  echo "test programs: installing into $programs"
  rm -rf "$programs"
  mkdir -p "$programs"
  cp "$root/tests/AgentPrograms/package.json" "$root/tests/AgentPrograms/package-lock.json" "$programs/"
  (cd "$programs" && npm ci --no-audit --no-fund --loglevel=error)
fi
# The sidecars' SDKs from their committed locks, each in a folder of its own.
for sidecar in claude-sidecar copilot-sidecar; do
  source="$root/Tamzil_Host/AgentDrivers/Sidecars/$sidecar"
  if ! cmp -s "$source/package-lock.json" "$programs/$sidecar/package-lock.json" ||
     [ ! -d "$programs/$sidecar/node_modules" ]; then
    echo "test programs: installing the $sidecar packages into $programs/$sidecar"
    rm -rf "${programs:?}/$sidecar"
    mkdir -p "$programs/$sidecar"
    cp "$source/package.json" "$source/package-lock.json" "$programs/$sidecar/"
    (cd "$programs/$sidecar" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done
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
