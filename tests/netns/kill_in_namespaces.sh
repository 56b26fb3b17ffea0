# Sourced by the namespace benches: kill_in_namespaces NAME... ends whatever still runs in the
# named network namespaces (started there with `ip netns exec`, so not the bench's children):
# TERM, a moment, then KILL, before the namespaces are deleted.
kill_in_namespaces() {
  local left=()
  local ns
  for ns in "$@"; do
    mapfile -t -O "${#left[@]}" left < <(ip netns pids "$ns" 2>/dev/null)
  done
  if [ "${#left[@]}" -gt 0 ]; then
    kill -TERM "${left[@]}" 2>/dev/null
    sleep 0.5
    kill -KILL "${left[@]}" 2>/dev/null
  fi
}
