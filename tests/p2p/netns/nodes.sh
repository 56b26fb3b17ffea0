# The start-up shared by the namespace node tests, sourced by their scripts once `work_name` is
# set: the temporary folder $work (/tmp/halvo-$work_name.XXXXXX), removed when the script exits
# together with every process in $pids and the descriptors 3 to 7, the checks of checks.sh, and
# the functions below that start the drivers and helper nodes and read their first answers.
work=$(mktemp -d "/tmp/halvo-${work_name:-netns}.XXXXXX")
pids=()
cleanup() {
  exec 3>&- 4>&- 5>&- 6>&- 7>&- 2>/dev/null
  local pid
  for pid in "${pids[@]:-}"; do [ -n "$pid" ] && kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

# behind_nat NAMESPACE: the namespace lets out what it dials and drops every connection that starts
# from outside, as a NAT does.
behind_nat() {
  ip netns exec "$1" nft -f - <<'NFT'
table inet halvo_nat {
  chain input {
    type filter hook input priority 0; policy accept;
    iif lo accept
    ct state new drop
  }
}
NFT
}

first() {  # first NAME PREFIX: the text after PREFIX on the first such line of NAME.out
  sed -n "s|^$2 ||p" "$work/$1.out" | head -n1
}
last() {  # last NAME PREFIX: the text after PREFIX on the last such line of NAME.out
  sed -n "s|^$2 ||p" "$work/$1.out" | tail -n1
}
address_of() {  # address_of NAME IP KIND: the first listen address of KIND ("tcp", "udp") on IP
  sed -n "s|^listen \(/ip4/$2/$3/.*\)|\1|p" "$work/$1.out" | head -n1
}
listen_route() {  # listen_route NAME IP: the first TCP listen address on IP, with its /p2p/ part
  sed -n "s|^listen \(/ip4/$2/tcp/[0-9]*/p2p/.*\)|\1|p" "$work/$1.out" | head -n1
}

# ---- message_driver processes ($driver), one command a line with a time limit each ----

# start_driver NAME FD [ip netns exec NS]: a driver over the profile NAME reading the fifo
# NAME.in, written through the descriptor FD. Its log goes to stderr, or with `driver_log` set
# (a log filter) to NAME.log at that level unless HALVO_LOG says otherwise.
start_driver() {
  local name="$1" fd="$2"
  shift 2
  mkfifo "$work/$name.in"
  if [ -n "${driver_log:-}" ]; then
    HALVO_LOG="${HALVO_LOG:-$driver_log}" "$@" "$driver" --profile "$work/$name" \
      <"$work/$name.in" >"$work/$name.out" 2>"$work/$name.log" &
  else
    "$@" "$driver" --profile "$work/$name" <"$work/$name.in" >"$work/$name.out" \
      2> >(sed "s/^/[$name log] /" >&2) &
  fi
  pids+=($!)
  eval "exec $fd>\"$work/$name.in\""
}
# ask_within NAME FD COMMAND SECONDS: sends COMMAND, waits for its ok or error line; a failed
# check when none comes in time.
ask_within() {
  local name="$1" fd="$2" command="$3" verb
  verb=$(echo "$command" | cut -d' ' -f1)
  local before
  before=$(grep -c "^\(ok\|error\) $verb\b" "$work/$name.out" 2>/dev/null)
  echo "$command" >&"$fd"
  local i
  for ((i = 0; i < $4 * 10; i++)); do
    [ "$(grep -c "^\(ok\|error\) $verb\b" "$work/$name.out" 2>/dev/null)" -gt "$before" ] && return 0
    sleep 0.1
  done
  echo "FAIL: $name: no answer to '$command' in $4 s"
  failures=$((failures + 1))
  return 1
}
# driver_ids "NAME FD"...: each driver answers its id and its account (a failed check when not).
driver_ids() {
  local n
  for n in "$@"; do
    set -- $n
    ask_within "$1" "$2" "id" 10
    ask_within "$1" "$2" "account" 10
  done
}
# driver_keys: a_id, a_key, b_id and b_key of drivers a and b, from their last answers.
driver_keys() {
  a_id=$(last a peer-id)
  a_key=$(last a account)
  b_id=$(last b peer-id)
  b_key=$(last b account)
}
quit_drivers() {  # quit_drivers "NAME FD"...: asks each driver to quit
  local n
  for n in "$@"; do
    set -- $n
    ask_within "$1" "$2" "quit" 10
  done
}

# ---- helper nodes and node_driver processes ($fixture, $driver), asked through checks.sh ----

# start_helper NAME NAMESPACE|- FD ADDRESS [ENV...] [-- ARG...]: the helper-node fixture
# listening on /ip4/ADDRESS/tcp/4001 in NAMESPACE (- for the script's own), with the ENV
# assignments and the fixture's ARGs, reading the fifo NAME.in written through the descriptor FD.
start_helper() {
  local name="$1" ns="$2" fd="$3" addr="$4"
  shift 4
  local env=() args=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    env+=("$1")
    shift
  done
  [ $# -gt 0 ] && shift
  args=("$@")
  mkfifo "$work/$name.in"
  local run=(env "${env[@]}" node --import ./polyfill.mjs helper_node.mjs "/ip4/$addr/tcp/4001"
    "${args[@]}")
  [ "$ns" != - ] && run=(ip netns exec "$ns" "${run[@]}")
  (cd "$fixture" && exec "${run[@]}") <"$work/$name.in" >"$work/$name.out" \
    2> >(sed "s/^/[$name log] /" >&2) &
  pids+=($!)
  eval "exec $fd>\"$work/$name.in\""
}
# helpers_up NAME...: each helper prints its HELPER line within 20 s, else the script ends
# failed; NAME_addr and NAME_id are then its address and peer id.
helpers_up() {
  local name addr
  for name in "$@"; do
    if ! wait_for "$work/$name.out" '^HELPER ' 20; then
      [ $# = 1 ] && echo "FAIL: the helper node did not start" ||
        echo "FAIL: the helper nodes did not start"
      exit 1
    fi
  done
  for name in "$@"; do
    addr=$(sed -n 's/^HELPER //p' "$work/$name.out")
    printf -v "${name}_addr" '%s' "$addr"
    printf -v "${name}_id" '%s' "${addr##*/p2p/}"
  done
}
# start_node NAME NAMESPACE [HOSTS_FILE]: a node_driver over the unlocked profile NAME in
# NAMESPACE, reading the fifo NAME.in written through the descriptor node_fd[NAME]. Its log (at
# $log_filter, else $HALVO_LOG, else info) goes to stderr and to NAME.log. With HOSTS_FILE it
# sees that file as /etc/hosts (a mount namespace of its own) and trusts only the test CA
# $work/ca.pem for the helpers' HTTPS.
start_node() {
  local name="$1" ns="$2" label
  label=$(echo "$name" | tr a-z A-Z)
  mkfifo "$work/$name.in"
  local run=(env HALVO_LOG="${log_filter:-${HALVO_LOG:-info}}")
  if [ $# -ge 3 ]; then
    run=(unshare -m sh -c 'mount --bind "$0" /etc/hosts && exec "$@"' "$3" "${run[@]}"
      HALVO_HELPER_CA_FILE="$work/ca.pem")
  fi
  ip netns exec "$ns" "${run[@]}" "$driver" --profile "$work/$name" --unlock "$name-password" \
    <"$work/$name.in" >"$work/$name.out" \
    2> >(tee -a "$work/$name.log" | sed "s/^/[$label log] /" >&2) &
  pids+=($!)
  eval "exec ${node_fd[$name]}>\"$work/$name.in\""
}
# node_up NODE [COMMAND...]: NODE answers its id, its account, COMMAND when given, and its listen
# addresses; else the script ends failed.
node_up() {
  local node="$1"
  shift
  ask "$node" id && ask "$node" account && { [ $# = 0 ] || ask "$node" "$@"; } &&
    ask "$node" listen 10000 ||
    { echo "FAIL: node $node did not start unlocked"; exit 1; }
}
# pair_identities A_IP B_IP: a_id, a_key and a_route (its TCP route on A_IP) of node a, and b_id,
# b_key and b_route (on B_IP) of node b, from their first answers.
pair_identities() {
  a_id=$(first a peer-id)
  a_key=$(first a account)
  a_route=$(listen_route a "$1")
  b_id=$(first b peer-id)
  b_key=$(first b account)
  b_route=$(listen_route b "$2")
}
