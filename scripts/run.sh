#!/usr/bin/env bash
# Installs what is missing, builds the program, makes a demo update
# repository (scripts/demorepo.sh) and serves it over HTTPS with nginx on a
# loopback port, starts a loopback router for the suite's applications,
# points a sandbox's system store at both, gives the sandbox a loopback
# address of its own, and opens the setup wizard in that sandbox. nginx and
# the router stop when the program ends. Arguments go to the program (for
# example +repair:2 or +uninstall:2).
#
# A second person on this computer is a second sandbox, started while the
# first run goes on: NELVO_ROOT=build/sandbox2 bash scripts/run.sh, as the
# same user or as another one who shares the checkout. It gets a repository
# of its own and the next free loopback address, and joins the first run's
# router, which stays while any sandbox's run or applications go on.
set -euo pipefail
source "$(dirname "$0")/common.sh"
"$root/scripts/install.sh"
"$root/scripts/build.sh"
program="$root/build/app/app/nelvo-setup"

# Everything the program touches outside its own files goes under the machine
# root: a sandbox folder in the build tree unless NELVO_ROOT names another.
export NELVO_ROOT=${NELVO_ROOT:-$root/build/sandbox}
mkdir -p "$NELVO_ROOT"
NELVO_ROOT=$(cd "$NELVO_ROOT" && pwd)

# The sandbox's own loopback address, from 127.0.0.3 up (127.0.0.1 is the
# repository's, 127.0.0.2 the router's): the router keeps one leaf per
# address, so two sandboxes that shared one would knock each other off.
# An address stays claimed while the run that claimed it or the claiming
# sandbox's applications live, whichever user started them; claims are
# "<sandbox> <pid of its run>" under build/loopback (scripts/loopback.sh).
source "$root/scripts/loopback.sh"
claims="$root/build/loopback"
if ! claim_loopback_address "$claims" "$NELVO_ROOT"; then
  echo "no free loopback address for the sandbox: every claim in $claims is live or not this user's to write" >&2
  exit 1
fi

demo="$root/build/demo"
[ "$address" = 127.0.0.3 ] || demo="$root/build/demo-${address##*.}"
"$root/scripts/demorepo.sh" "$demo" "$program" "$root/build/app/tools/pkgsign/pkgsign" \
  "$NELVO_ROOT/opt/Nelvo" "$root/build/app/tools/nelvo-suite/nelvo-suite"

# A free unprivileged loopback port, from NELVO_DEMO_PORT (default 48443) up.
port=${NELVO_DEMO_PORT:-48443}
in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
while in_use "$port"; do port=$((port + 1)); done

# nginx with its own prefix and configuration under build/demo. Debian keeps
# it in /usr/sbin, which an ordinary user's PATH lacks.
nginx=$(PATH="$PATH:/usr/sbin:/sbin" command -v nginx) || { echo "nginx is not installed" >&2; exit 1; }
mkdir -p "$demo/nginx/temp"
chmod 755 "$demo" "$demo/www" "$demo/www/software" "$demo/www/software/updates"
cat >"$demo/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $demo/nginx/nginx.pid;
error_log $demo/nginx/error.log;
events { worker_connections 64; }
http {
  access_log $demo/nginx/access.log;
  default_type application/octet-stream;
  types { application/zip zip; }
  client_body_temp_path $demo/nginx/temp/body;
  proxy_temp_path $demo/nginx/temp/proxy;
  fastcgi_temp_path $demo/nginx/temp/fastcgi;
  uwsgi_temp_path $demo/nginx/temp/uwsgi;
  scgi_temp_path $demo/nginx/temp/scgi;
  server {
    listen 127.0.0.1:$port ssl;
    server_name localhost;
    ssl_certificate $demo/ca/server.pem;
    ssl_certificate_key $demo/ca/server.key;
    root $demo/www;
    location = /software/sync.php { default_type application/xml; }
  }
}
CONF
"$nginx" -p "$demo/nginx/" -c "$demo/nginx/nginx.conf" -e "$demo/nginx/error.log" -t -q
"$nginx" -p "$demo/nginx/" -c "$demo/nginx/nginx.conf" -e "$demo/nginx/error.log" &
nginx_pid=$!
router_pid=
stop_servers() {
  if [ -n "$router_pid" ]; then
    echo quit >&7 2>/dev/null || true
    kill "$router_pid" 2>/dev/null || true
    wait "$router_pid" 2>/dev/null || true
  fi
  kill "$nginx_pid" 2>/dev/null
  wait "$nginx_pid" 2>/dev/null || true
}
trap stop_servers EXIT
for _ in $(seq 100); do
  in_use "$port" && break
  kill -0 "$nginx_pid" 2>/dev/null || { cat "$demo/nginx/error.log" >&2; exit 1; }
  sleep 0.05
done
echo "demo update repository: https://127.0.0.1:$port/software/ (nginx, pid $nginx_pid)"

# The sandbox trusts the demo's CA and package key, and has UAC off.
"$root/build/app/tools/demorepo/nelvo-demorepo" trust "https://127.0.0.1:$port" \
  "$demo/keys/pkg.pub" "$demo/ca/ca.pem"

# The suite's router: the overlay node program in its router role on
# 127.0.0.2, in a sandbox of its own, driven through a pipe; the sandbox's
# only seed node is this router, so the applications go nowhere else. A
# router that another run started and still keeps, whoever's, is joined
# instead ("<router pid> <port> <pid of its run>" in build/router/running).
join_router "$root/build/router" "$root/build/app/tools/nelvo-suite/overlay-node" --address 127.0.0.2 \
  --uid ROUTER01 --port 48700
"$root/build/app/tools/demorepo/nelvo-demorepo" seed 127.0.0.2 "$router_port"
"$root/build/app/tools/demorepo/nelvo-demorepo" address "$address"

# In the sandbox the program stands in for the administrator: it writes the
# sandbox's system store, and with UAC off nothing asks for a password.
echo "sandbox: $NELVO_ROOT (applications land in $NELVO_ROOT/opt/Nelvo, connect from $address)"
status=0
NELVO_AS_ADMIN=1 "$program" "$@" || status=$?

# An application launched from the Finish page outlives the wizard: the
# servers stay while one of the sandbox's applications runs, and for a
# minute after the last one ended, so that it can be started again. The run
# that keeps the router also waits for every other sandbox's run and
# applications.
apps_running() {
  sandbox_apps_alive "$NELVO_ROOT" && return 0
  [ -n "$router_pid" ] || return 1
  other_runs_alive "$claims"
}
if apps_running; then
  echo "the servers stop a minute after the last application ends"
  last_seen=$SECONDS
  while [ $((SECONDS - last_seen)) -lt 60 ]; do
    apps_running && last_seen=$SECONDS
    sleep 1
  done
fi
exit "$status"
