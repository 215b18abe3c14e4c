#!/bin/sh
# A stand-in for `codex app-server` that tests place at ~/.local/bin/codex. It
# answers from files in $HOME and writes every line it reads to ~/received
# (and OPENAI_API_KEY, when it has one, to ~/api-key):
#   mode               exit: leave at once; silent: never answer; stubborn: never
#                      answer and ignore SIGTERM; answer-exit: leave after answering
#   stderr             written to standard error first
#   before-initialize  written to standard output before the initialize answer
#   answer             written after the request has been read
#   answer-later       written 0.2 s after the answer
[ "$1" = app-server ] || exit 64
echo $$ > "$HOME/pid"
[ -n "${OPENAI_API_KEY:-}" ] && printf '%s' "$OPENAI_API_KEY" > "$HOME/api-key"
mode=$(cat "$HOME/mode" 2>/dev/null)
[ -f "$HOME/stderr" ] && cat "$HOME/stderr" >&2
[ "$mode" = exit ] && exit 3
[ "$mode" = stubborn ] && trap '' TERM
[ -f "$HOME/before-initialize" ] && cat "$HOME/before-initialize"
IFS= read -r line && printf '%s\n' "$line" >> "$HOME/received"
case "$mode" in silent|stubborn) while :; do sleep 1; done ;; esac
printf '%s\n' '{"jsonrpc":"2.0","id":1,"result":{"userAgent":"fake"}}'
IFS= read -r line && printf '%s\n' "$line" >> "$HOME/received"
IFS= read -r line && printf '%s\n' "$line" >> "$HOME/received"
[ -f "$HOME/answer" ] && cat "$HOME/answer"
if [ -f "$HOME/answer-later" ]; then sleep 0.2; cat "$HOME/answer-later"; fi
[ "$mode" = answer-exit ] && exit 0
cat > /dev/null
