#!/usr/bin/env bash
# Installs what is missing, builds the program, makes a demo update
# repository (scripts/demorepo.sh) and serves it over HTTPS with nginx on a
# loopback port, points a sandbox's system store at it, and opens the setup
# wizard in that sandbox. nginx stops when the program ends. Arguments go to
# the program (for example +repair:2 or +uninstall:2).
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
demo="$root/build/demo"
"$root/scripts/demorepo.sh" "$demo" "$program" "$root/build/app/tools/pkgsign/pkgsign" \
  "$NELVO_ROOT/opt/Nelvo"

# A free unprivileged loopback port, from NELVO_DEMO_PORT (default 48443) up.
port=${NELVO_DEMO_PORT:-48443}
in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
while in_use "$port"; do port=$((port + 1)); done

# nginx with its own prefix and configuration under build/demo.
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
nginx -p "$demo/nginx/" -c "$demo/nginx/nginx.conf" -e "$demo/nginx/error.log" -t -q
nginx -p "$demo/nginx/" -c "$demo/nginx/nginx.conf" -e "$demo/nginx/error.log" &
nginx_pid=$!
trap 'kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  in_use "$port" && break
  kill -0 "$nginx_pid" 2>/dev/null || { cat "$demo/nginx/error.log" >&2; exit 1; }
  sleep 0.05
done
echo "demo update repository: https://127.0.0.1:$port/software/ (nginx, pid $nginx_pid)"

# The sandbox trusts the demo's CA and package key, and has UAC off.
"$root/build/app/tools/demorepo/nelvo-demorepo" trust "https://127.0.0.1:$port" \
  "$demo/keys/pkg.pub" "$demo/ca/ca.pem"

# In the sandbox the program stands in for the administrator: it writes the
# sandbox's system store, and with UAC off nothing asks for a password.
echo "sandbox: $NELVO_ROOT (applications land in $NELVO_ROOT/opt/Nelvo)"
NELVO_AS_ADMIN=1 "$program" "$@"
