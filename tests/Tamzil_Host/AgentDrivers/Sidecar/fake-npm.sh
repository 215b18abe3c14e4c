#!/bin/sh
# A stand-in for npm in the installer tests: logs where and how it was called,
# then does what FAKE_NPM_MODE says.
printf '%s|%s\n' "$PWD" "$*" >> "$FAKE_NPM_LOG"
echo $$ > "$FAKE_NPM_LOG.pid"
case "${FAKE_NPM_MODE:-install}" in
  install)
    mkdir -p node_modules
    ;;
  slow)
    sleep 0.5
    mkdir -p node_modules
    ;;
  missing)
    echo "zsh: command not found: npm" >&2
    exit 127
    ;;
  fail)
    printf '%s' "$FAKE_NPM_STDERR" >&2
    printf '%s' "$FAKE_NPM_STDOUT"
    exit "${FAKE_NPM_EXIT:-1}"
    ;;
  hang)
    mkdir -p node_modules/partial
    exec sleep 60
    ;;
esac
