# Sourced by the namespace bench scripts of this folder.
# wait_line FILE WORD [SECONDS, 20]: waits for a line "WORD ..." in FILE and prints the rest of
# it; on time-out prints FILE on stderr and fails.
wait_line() {
  local tenths=$((${3:-20} * 10))
  for _ in $(seq "$tenths"); do
    local line
    line="$(grep -m1 "^$2 " "$1" 2>/dev/null || true)"
    if [ -n "$line" ]; then
      echo "${line#"$2 "}"
      return 0
    fi
    sleep 0.1
  done
  echo "$(basename "$0"): no '$2' line from $1:" >&2
  cat "$1" >&2
  return 1
}
