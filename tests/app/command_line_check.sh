#!/bin/bash
# The program refuses "--halvo-data-dir" without a folder (exit 2, before it touches any folder)
# and reports an unreadable HALVO_LOG once on standard error; it refuses unknown options and an
# empty HALVO_DATA_DIR the same way, and answers -h with the usage.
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
# Nothing may start: the refusal comes before any folder, lock file or node.
expect_refusal() {  # expected-text, then the command
  local want="$1"
  shift
  "$@" >"$work/out" 2>"$work/err"
  code=$?
  if [ "$code" != 2 ]; then
    echo "$*: exit $code, expected 2" >&2; fail=1
  fi
  if ! grep -q "$want" "$work/err"; then
    echo "$*: no refusal naming '$want' on standard error" >&2; cat "$work/err" >&2; fail=1
  fi
  if [ "$want" != "is empty" ] && ! grep -q "Usage: halvo" "$work/err"; then
    echo "$*: no usage on standard error" >&2; fail=1
  fi
  if [ -n "$(ls -A "$work" | grep -v '^out$\|^err$')" ]; then
    echo "$*: created files before refusing: $(ls -A "$work")" >&2; fail=1
  fi
}
export HOME="$work" XDG_DATA_HOME="$work/xdg"
unset HALVO_DATA_DIR
expect_refusal "unknown option '--bogus'" timeout 10 "$halvo" --bogus
expect_refusal "unknown option '--frobnicate'" timeout 10 "$halvo" --halvo-serve --frobnicate
expect_refusal "unexpected argument 'folder'" timeout 10 "$halvo" folder
expect_refusal "is empty" env HALVO_DATA_DIR= timeout 10 "$halvo" --halvo-serve
for help in -h --help; do
  timeout 10 "$halvo" "$help" >"$work/out" 2>"$work/err"
  code=$?
  if [ "$code" != 0 ] || ! grep -q "Usage: halvo" "$work/out"; then
    echo "halvo $help: exit $code without the usage on standard output" >&2; fail=1
  fi
done
exit $fail
