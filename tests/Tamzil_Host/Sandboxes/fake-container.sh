#!/usr/bin/env bash
# A stand-in for the `container` tool: records every argument list, keeps images, containers
# and volumes in a state folder beside its own folder, answers the JSON queries, and runs exec
# scripts for real in a scratch root of the container (a private mount namespace and chroot;
# the host's own folders are never changed).
set -uo pipefail
export PATH="/usr/sbin:/sbin:$PATH"
here="$(cd "$(dirname "$(readlink -f "$0")")" && pwd)"
state="$here/../container-state"
mkdir -p "$state/images" "$state/containers" "$state/volumes"

record=$(printf '%s\x1f' "$@")
printf '%s\x1e' "$record" >>"$state/calls.log"

fail() {
  echo "$1" >&2
  exit "${2:-1}"
}

# A canned answer the test wrote for this command: stdout, stderr, exit code, delay.
canned() {
  local name="$1"
  [ -e "$state/$name.delay" ] && sleep "$(cat "$state/$name.delay")"
  [ -e "$state/$name.stdout" ] && cat "$state/$name.stdout"
  [ -e "$state/$name.stderr" ] && cat "$state/$name.stderr" >&2
  if [ -e "$state/$name.exit" ]; then exit "$(cat "$state/$name.exit")"; fi
  return 0
}

mirror_root_links() {
  local root="$1" d
  for d in bin sbin lib lib32 lib64 libx32; do
    if [ -L "/$d" ]; then ln -s "$(readlink "/$d")" "$root/$d"; elif [ -d "/$d" ]; then mkdir -p "$root/$d"; fi
  done
}

make_scratch_root() {
  local box="$1" root="$1/root"
  mkdir -p "$root"/{usr,dev,proc,tmp,app,workspace,root,etc,opt/stubs,srv/share}
  chmod 1777 "$root/tmp"
  mirror_root_links "$root"
  cp /etc/passwd /etc/group "$root/etc/"
  printf 'export PATH=/opt/stubs:/usr/local/bin:/usr/bin:/bin\n' >"$root/etc/profile"
  printf '#!/bin/sh\necho "pnpm $*" >>/tmp/pnpm.log\n' >"$root/opt/stubs/pnpm"
  printf '#!/bin/sh\necho "npm $*" >>/tmp/npm.log\nexec sleep 20\n' >"$root/opt/stubs/npm"
  chmod 755 "$root/opt/stubs/pnpm" "$root/opt/stubs/npm"
}

namespace_flags() {
  if [ "$(id -u)" = 0 ]; then echo "--mount --propagation private"; else echo "--user --map-root-user --mount --propagation private"; fi
}

# Runs the script in the container's scratch root with the container's environment.
run_in_box() {
  local box="$1" script="$2"
  local root="$box/root" tarball volume
  tarball="$(cat "$box/tarball-source")"
  volume="$state/volumes/$(cat "$box/volume")"
  mkdir -p "$root/tmp/agent-sandbox" "$root/root/.local/share/pnpm" "$volume"
  # shellcheck disable=SC2046
  exec unshare $(namespace_flags) -- bash -c '
    set -e
    root="$1"; tarball="$2"; volume="$3"; share="$4"; env_file="$5"; script="$6"
    for d in usr; do mount --rbind "/$d" "$root/$d"; done
    for d in bin sbin lib lib32 lib64 libx32; do
      if [ -d "/$d" ] && [ ! -L "/$d" ]; then mount --rbind "/$d" "$root/$d"; fi
    done
    mount --rbind /dev "$root/dev"
    mount --bind "$tarball" "$root/tmp/agent-sandbox"
    mount -o remount,bind,ro "$root/tmp/agent-sandbox"
    mount --bind "$volume" "$root/root/.local/share/pnpm"
    [ -d "$share" ] && mount --bind "$share" "$root/srv/share"
    mapfile -t lines <"$env_file"
    exec chroot "$root" /usr/bin/env -i "${lines[@]}" PATH=/opt/stubs:/usr/local/bin:/usr/bin:/bin bash -lc "$script"
  ' runner "$root" "$tarball" "$volume" "$here/../share" "$box/env" "$script"
}

container_exec() {
  local detach=0
  if [ "${1:-}" = --detach ]; then detach=1; shift; fi
  local name="$1" box="$state/containers/$1"
  [ -d "$box" ] || fail "container not found: $name"
  [ "$2" = bash ] && [ "$3" = -lc ] || fail "unexpected exec line"
  local script="$4"
  if [ "$detach" = 1 ]; then
    setsid bash -c "$(declare -f run_in_box namespace_flags); state='$state'; here='$here'; run_in_box \"\$@\"" runner "$box" "$script" \
      </dev/null >/dev/null 2>&1 &
    echo $! >>"$box/pids"
    exit 0
  fi
  setsid bash -c "$(declare -f run_in_box namespace_flags); state='$state'; here='$here'; run_in_box \"\$@\"" runner "$box" "$script" &
  local child=$!
  trap 'kill -KILL -- -$child 2>/dev/null; exit 143' TERM
  wait "$child"
  exit $?
}

end_processes() {
  local box="$1" pid
  [ -e "$box/pids" ] || return 0
  while read -r pid; do kill -KILL -- "-$pid" 2>/dev/null; done <"$box/pids"
  rm -f "$box/pids"
}

container_run() {
  local name="" env_file="" tarball="" volume="" image=""
  while [ $# -gt 0 ]; do
    case "$1" in
      -d) shift ;;
      --name) name="$2"; shift 2 ;;
      --cpus | --memory) shift 2 ;;
      --env-file) env_file="$2"; shift 2 ;;
      --mount)
        case "$2" in
          type=bind,*) tarball="${2#type=bind,source=}"; tarball="${tarball%%,target=*}" ;;
          type=volume,*) volume="${2#type=volume,source=}"; volume="${volume%%,target=*}" ;;
        esac
        shift 2 ;;
      *) image="$1"; shift; break ;;
    esac
  done
  canned run
  [ -e "$state/images/$image" ] || fail "image not found: $image"
  [ -d "$state/containers/$name" ] && fail "container already exists: $name"
  local box="$state/containers/$name"
  mkdir -p "$box"
  cp "$env_file" "$box/env"
  stat -c %a "$env_file" >"$box/env-mode"
  stat -c %a "$(dirname "$env_file")" >"$box/env-folder-mode"
  echo "$tarball" >"$box/tarball-source"
  echo "$volume" >"$box/volume"
  echo "$image $*" >"$box/command"
  make_scratch_root "$box"
  echo "$name"
}

case "${1:-}" in
  --version) canned version; echo "container CLI version 0.5.0 (build: release)" ;;
  system) canned system-start ;;
  list)
    canned list
    printf '['; sep=""
    for box in "$state"/containers/*; do
      [ -d "$box" ] || continue
      printf '%s{"configuration":{"id":"%s"},"status":"running"}' "$sep" "$(basename "$box")"; sep=","
    done
    printf ']\n' ;;
  image)
    [ "${2:-}" = inspect ] || fail "unknown image command"
    canned image-inspect
    [ -e "$state/images/$3" ] || fail "image not found: $3"
    printf '[{"name":"%s","index":{"digest":"%s"}}]\n' "$3" "$(cat "$state/images/$3")" ;;
  build)
    canned build
    [ "$2" = -t ] && [ -d "$4" ] || fail "bad build line"
    echo "sha256:$(echo "$3" | sha256sum | cut -c1-12)" >"$state/images/$3"
    echo "built $3" ;;
  run) shift; container_run "$@" ;;
  exec) shift; container_exec "$@" ;;
  stop)
    [ -d "$state/containers/$2" ] || fail "container not found: $2"
    end_processes "$state/containers/$2" ;;
  delete)
    [ "$2" = -f ] || fail "delete needs -f"
    [ -d "$state/containers/$3" ] || fail "container not found: $3"
    end_processes "$state/containers/$3"
    rm -rf --one-file-system "$state/containers/$3" ;;
  volume)
    [ "$2" = create ] || fail "unknown volume command"
    [ -d "$state/volumes/$3" ] && fail "volume already exists: $3"
    mkdir -p "$state/volumes/$3" ;;
  inspect)
    canned inspect
    [ -d "$state/containers/$2" ] || fail "container not found: $2"
    printf '[{"configuration":{"id":"%s"},"networks":[{"network":"default","address":"192.168.64.7"}]}]\n' "$2" ;;
  *) fail "unknown command: $*" ;;
esac
