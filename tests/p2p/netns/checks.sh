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
