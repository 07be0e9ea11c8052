# shellcheck shell=bash
# The loopback addresses and the router that the runs of scripts/run.sh share
# on one checkout, whichever user starts them. Sourced by run.sh; it only
# defines functions.
#
#   build/loopback/127.0.0.<n>   "<sandbox> <pid of its run>": the address's claim
#   build/router/running         "<router pid> <port> <pid of the run that keeps it>"
#
# What must stay true:
#   - A process that exists is alive, whoever owns it: kill -0 failing with
#     "Operation not permitted", and a /proc/<pid>/exe that cannot be read,
#     are another user's live process, not a dead one.
#   - Nothing of a run that lives is taken or removed: its address is
#     skipped, its router joined.
#   - A claim this user cannot write (another user's) is left as it is, and
#     the next address is tried. In the claims folder each user may add a
#     claim and none may remove another's (the sticky bit), and it is shared
#     as widely as the build folder it lies in.

# pid_alive <pid>: the process exists, whoever owns it.
pid_alive() {
  case $1 in '' | *[!0-9]*) return 1 ;; esac
  [ "$1" -gt 1 ] || return 1
  [ -d "/proc/$1" ] && return 0
  # Where /proc hides other users' processes, kill -0 still tells them
  # apart: refused is alive.
  local answer
  answer=$( (export LC_ALL=C; kill -0 "$1") 2>&1) && return 0
  case $answer in *"not permitted"*) return 0 ;; esac
  return 1
}

# sandbox_apps_alive <sandbox>: one of the sandbox's applications runs. Our
# own processes are known by their program file; another user's program
# file cannot be read, so their first argument counts too.
sandbox_apps_alive() {
  [ -n "$1" ] || return 1
  [ -n "$(find /proc/[0-9]*/exe -maxdepth 0 -lname "$1/opt/Nelvo/*" -print -quit 2>/dev/null)" ] && return 0
  local cmdline first
  for cmdline in /proc/[0-9]*/cmdline; do
    first=
    IFS= read -r -d '' first 2>/dev/null <"$cmdline" || [ -n "$first" ] || continue
    case $first in "$1"/opt/Nelvo/*) return 0 ;; esac
  done
  return 1
}

# sandbox_alive <sandbox> <run pid>: the run that claimed an address for the
# sandbox, or one of the sandbox's applications, lives.
sandbox_alive() { pid_alive "$2" || sandbox_apps_alive "$1"; }

# read_claim <claim file>: sets claim_sandbox and claim_pid; false when the
# claim cannot be read.
read_claim() {
  local line=
  IFS= read -r line 2>/dev/null <"$1" || [ -n "$line" ] || return 1
  claim_sandbox=${line% *}
  claim_pid=${line##* }
}

# claim_loopback_address <claims folder> <sandbox>: claims the first free
# address from 127.0.0.3 up for the sandbox and this run ($$) and sets
# address; false when none is free. The sandbox's older claims go.
claim_loopback_address() {
  local claims=$1 sandbox=$2 n claim
  if [ ! -d "$claims" ]; then
    mkdir -p "$claims"
    local build
    build=$(dirname "$claims")
    if [ -n "$(find "$build" -maxdepth 0 -perm -o+w)" ]; then
      chmod g+w,o+w,+t "$claims"
    elif [ -n "$(find "$build" -maxdepth 0 -perm -g+w)" ]; then
      chmod g+w,+t "$claims"
    fi
  fi
  address=
  for n in $(seq 3 254); do
    claim="$claims/127.0.0.$n"
    if [ -e "$claim" ] && read_claim "$claim" && [ "$claim_sandbox" != "$sandbox" ] &&
      sandbox_alive "$claim_sandbox" "$claim_pid"; then
      continue
    fi
    if { printf '%s %s\n' "$sandbox" "$$" >"$claim"; } 2>/dev/null; then
      address=127.0.0.$n
      break
    fi
  done
  [ -n "$address" ] || return 1
  for claim in "$claims"/127.0.0.*; do
    if [ "$claim" != "$claims/$address" ] && [ -f "$claim" ] && read_claim "$claim" &&
      [ "$claim_sandbox" = "$sandbox" ]; then
      rm -f "$claim" 2>/dev/null || true
    fi
  done
  return 0
}

# other_runs_alive <claims folder>: another run that claimed an address, or
# its sandbox's applications, lives.
other_runs_alive() {
  local claim
  for claim in "$1"/127.0.0.*; do
    if [ -f "$claim" ] && read_claim "$claim" && [ "$claim_pid" != "$$" ] &&
      sandbox_alive "$claim_sandbox" "$claim_pid"; then
      return 0
    fi
  done
  return 1
}

# join_router <router folder> <router program and its arguments...>: joins
# the router that a live run keeps there, whoever's, or else starts one there
# in its router role, driven through a pipe on descriptor 7. Sets
# router_port, and router_pid when this run started it.
join_router() {
  local folder=$1 line other_router other_port other_run
  shift
  router_pid=
  router_port=
  if [ -e "$folder/running" ] && [ ! -r "$folder/running" ]; then
    echo "the router's record $folder/running cannot be read (another user's?)" >&2
    return 1
  fi
  if [ -f "$folder/running" ] && IFS= read -r line <"$folder/running"; then
    read -r other_router other_port other_run <<<"$line"
    case $other_port in '' | *[!0-9]*) ;; *)
      if pid_alive "$other_router" && pid_alive "$other_run"; then
        router_port=$other_port
        echo "loopback router: 127.0.0.2:$router_port (overlay-node, pid $other_router, kept by run $other_run)"
        return 0
      fi
      ;;
    esac
  fi
  if ! rm -rf "$folder" 2>/dev/null; then
    echo "the ended router's folder $folder cannot be removed (another user's?): remove it and run again" >&2
    return 1
  fi
  mkdir -p "$folder"
  mkfifo "$folder/commands"
  exec 7<>"$folder/commands"
  NELVO_ROOT="$folder" "$@" <&7 >"$folder/node.log" 2>&1 &
  router_pid=$!
  echo "serve 0" >&7
  for _ in $(seq 200); do
    router_port=$(sed -n 's/^event router \([0-9]*\)$/\1/p' "$folder/node.log")
    [ -n "$router_port" ] && break
    kill -0 "$router_pid" 2>/dev/null || { cat "$folder/node.log" >&2; return 1; }
    sleep 0.05
  done
  [ -n "$router_port" ] || { echo "the loopback router did not start" >&2; cat "$folder/node.log" >&2; return 1; }
  echo "$router_pid $router_port $$" >"$folder/running"
  echo "loopback router: 127.0.0.2:$router_port (overlay-node, pid $router_pid)"
}
