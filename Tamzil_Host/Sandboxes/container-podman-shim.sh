#!/usr/bin/env bash
# The `container` command lines the host runs, carried out by podman (Linux has no Apple container tool).
# Installed beside the program as podman-shim/container; put that folder on PATH to use it.
set -euo pipefail
podman="${TAMZIL_PODMAN:-podman}"

unsupported() {
  echo "container (podman shim): unsupported command: $*" >&2
  exit 2
}

[ $# -gt 0 ] || unsupported
case "$1" in
  --version) exec "$podman" --version ;;
  run | exec | stop | build) exec "$podman" "$@" ;;
  volume)
    [ "${2:-}" = create ] || unsupported "$@"
    exec "$podman" "$@" ;;
  delete)
    shift
    [ "${1:-}" = -f ] || unsupported delete "$@"
    shift
    exec "$podman" rm -f "$@" ;;
  list)
    shift
    [ "$*" = "--format json" ] || unsupported list "$@"
    exec "$podman" ps -a --format json ;;
  system)
    [ "${2:-}" = start ] && [ $# -eq 2 ] || unsupported "$@"
    exec "$podman" info ;;
  inspect)
    [ $# -eq 2 ] || unsupported "$@"
    exec "$podman" inspect --format '{"id":"{{.Id}}","name":"{{.Name}}","network":{"address":"{{.NetworkSettings.IPAddress}}"}}' "$2" ;;
  image)
    [ "${2:-}" = inspect ] && [ $# -eq 3 ] || unsupported "$@"
    exec "$podman" image inspect --format '{"id":"{{.Id}}","digest":"{{.Digest}}"}' "$3" ;;
  *) unsupported "$@" ;;
esac
