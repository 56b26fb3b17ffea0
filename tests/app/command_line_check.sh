#!/bin/bash
# The program refuses "--halvo-data-dir" without a folder (exit 2, before it touches any folder)
# and reports an unreadable HALVO_LOG once on standard error.
set -u
halvo="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
fail=0
for args in "--halvo-data-dir" "--halvo-data-dir=" "--halvo-data-dir=\"\"" "--halvo-data-dir ''"; do
  eval "set -- $args"
  HOME="$work" XDG_DATA_HOME="$work/xdg" HALVO_LOG='info,=((' "$halvo" "$@" >"$work/out" 2>"$work/err"
  code=$?
  if [ "$code" != 2 ]; then
    echo "halvo $args: exit $code, expected 2" >&2; fail=1
  fi
  if ! grep -q "needs a folder" "$work/err"; then
    echo "halvo $args: no refusal on standard error" >&2; cat "$work/err" >&2; fail=1
  fi
  if [ "$(grep -c "HALVO_LOG does not read" "$work/err")" != 1 ]; then
    echo "halvo $args: the log filter is not reported exactly once" >&2; fail=1
  fi
  if [ -n "$(ls -A "$work" | grep -v '^out$\|^err$')" ]; then
    echo "halvo $args: created files before refusing: $(ls -A "$work")" >&2; fail=1
  fi
done
exit $fail
