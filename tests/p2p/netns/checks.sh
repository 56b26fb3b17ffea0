# Check helpers of the namespace node tests, sourced by their scripts. Each check prints PASS or
# FAIL with its description and counts failures in $failures.
failures=0
check() {  # check DESCRIPTION FILE LINE: FILE holds LINE exactly
  if grep -qxF -- "$3" "$2"; then
    echo "PASS: $1"
  else
    echo "FAIL: $1: no line '$3' in $(basename "$2")"
    failures=$((failures + 1))
  fi
}
check_match() {  # check_match DESCRIPTION FILE REGEX: a line of FILE matches REGEX
  if grep -q -- "$3" "$2"; then
    echo "PASS: $1"
  else
    echo "FAIL: $1: no line matching '$3' in $(basename "$2")"
    failures=$((failures + 1))
  fi
}
check_lines() {  # check_lines DESCRIPTION FILE PREFIX EXPECTED...: the PREFIX lines, in order
  local what="$1" file="$2" prefix="$3"
  shift 3
  local got
  got=$(sed -n "s|^$prefix ||p" "$file" | tr '\n' ' ')
  local want="$* "
  if [ "$got" = "$want" ]; then
    echo "PASS: $what"
  else
    echo "FAIL: $what"
    echo "  want: $want"
    echo "  got:  $got"
    failures=$((failures + 1))
  fi
}
wait_for() {  # wait_for FILE PATTERN SECONDS
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# The node-driver checks: each driver NODE reads its commands from the descriptor node_fd[NODE]
# (3 for a and 4 for b unless a script adds its own) and writes its answers to $work/NODE.out.
declare -A node_fd=([a]=3 [b]=4)
# ask NODE COMMAND...: sends the command to NODE and waits (150 s at most, for a loaded machine)
# for its answer; true when it answered ok.
ask() {
  local node="$1" name="$2"
  shift
  local out="$work/$node.out" fd="${node_fd[$node]}" before i
  before=$(grep -c "^\(ok\|error\) $name\( \|$\)" "$out")
  printf '%s\n' "$*" >&"$fd"
  for ((i = 0; i < 1500; i++)); do
    if [ "$(grep -c "^\(ok\|error\) $name\( \|$\)" "$out")" -gt "$before" ]; then
      grep "^\(ok\|error\) $name\( \|$\)" "$out" | tail -n1 | grep -q "^ok "
      return
    fi
    sleep 0.1
  done
  return 1
}
expect() {  # expect DESCRIPTION NODE COMMAND...: a check that the command answers ok
  local what="$1"
  shift
  if ask "$@"; then
    echo "PASS: $what"
  else
    echo "FAIL: $what ($*: $(grep "^error $2" "$work/$1.out" | tail -n1))"
    failures=$((failures + 1))
  fi
}
expect_line() {  # expect_line DESCRIPTION FILE PATTERN SECONDS: FILE gets a matching line in time
  if wait_for "$2" "$3" "$4"; then
    echo "PASS: $1"
  else
    echo "FAIL: $1 (no line matching $3 in $(basename "$2"))"
    failures=$((failures + 1))
  fi
}
verdict() {  # verdict NAME...: the outputs $work/NAME.out on stderr when a check failed; the count
  if [ "$failures" != 0 ]; then
    local name
    for name in "$@"; do sed "s/^/[$(echo "$name" | tr a-z A-Z)] /" "$work/$name.out" >&2; done
  fi
  echo "$failures check(s) failed"
  [ "$failures" = 0 ]
}
