#!/usr/bin/env bash
# Compiles sources one by one, outside their unity batches, so that a file that builds only
# beside its batch neighbours (a missing include) shows: check-alone.sh [file.cpp ...].
# Without files it takes the sources changed since origin/main (else since HEAD~1). It keeps a
# build folder of its own with unity batches off (build/alone, or $TAMZIL_ALONE_BUILD), makes
# only the generated protobuf and precompiled headers there, and checks each file with -fsyntax-only: a few
# seconds a file, instead of the whole non-unity build (`-DTAMZIL_UNITY_BUILD=OFF`, which
# checks every file at once).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TAMZIL_ALONE_BUILD:-$root/build/alone}"
cd "$root"
if [ ! -f "$build/compile_commands.json" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAMZIL_UNITY_BUILD=OFF -DTAMZIL_BUILD_TESTS=ON \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON > /dev/null
fi
# Only what a compile reads besides the sources: the generated protobuf headers and the precompiled headers.
mapfile -t needed < <(ninja -C "$build" -t targets all | sed -n 's/^\([^:]*\(\.pb\.h\|\.hxx\.pch\)\): .*/\1/p')
ninja -C "$build" -j "${TAMZIL_ALONE_JOBS:-2}" "${needed[@]}" > /dev/null
if [ "$#" -eq 0 ]; then
  base=origin/main
  git rev-parse --verify -q "$base" > /dev/null || base=HEAD~1
  mapfile -t files < <(git diff --name-only --diff-filter=AM "$base" -- '*.cpp')
else
  files=("$@")
fi
exec python3 - "$build/compile_commands.json" "$root" "${files[@]}" <<'PY'
import json, os, shlex, subprocess, sys

commands = {os.path.realpath(entry["file"]): entry for entry in json.load(open(sys.argv[1]))}
root, failed = sys.argv[2], 0
for name in sys.argv[3:]:
    path = os.path.realpath(os.path.join(root, name))
    entry = commands.get(path)
    if entry is None:
        print(f"{name}: not a source of this build, not checked")
        continue
    words = shlex.split(entry["command"])
    # Compiled for its errors only: no object, no dependency file.
    kept, skip = [], 0
    for word in words:
        if skip:
            skip -= 1
            continue
        if word in ("-o", "-MF", "-MT"):
            skip = 1
            continue
        if word == "-MD":
            continue
        kept.append(word)
    result = subprocess.run(kept + ["-fsyntax-only"], cwd=entry["directory"], capture_output=True, text=True)
    if result.returncode != 0:
        failed += 1
        print(f"{name}: does not compile alone\n{result.stderr}")
    else:
        print(f"{name}: compiles alone")
sys.exit(1 if failed else 0)
PY
