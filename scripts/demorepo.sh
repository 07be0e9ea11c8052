#!/usr/bin/env bash
# Makes the demo update repository in <dir> (replacing what is there):
#   <dir>/ca/        a CA and the server certificate for 127.0.0.1/localhost
#   <dir>/keys/      the package key pair (private key mode 0600)
#   <dir>/www/software/sync.php          the catalogue, one entry per row of
#                                        the application table
#   <dir>/www/software/updates/*.zip     signed packages (*.zip.sig beside)
# Every key is made here, at run time; none is ever committed.
# Usage: demorepo.sh <dir> <nelvo-setup program> <pkgsign program> <program folder>
#                    <nelvo-suite program>
# (the program folder is where the applications will be installed; their
# desktop entries name it; the suite program becomes every application's
# executable).
set -euo pipefail
[ $# -eq 5 ] || { echo "usage: $0 <dir> <program> <pkgsign> <program folder> <suite program>" >&2; exit 2; }
dir=$1 program=$2 pkgsign=$3 installed=$4 suite=$5
rm -rf "$dir"
mkdir -p "$dir/ca" "$dir/keys" "$dir/stage" "$dir/www/software/updates"
quiet() { "$@" >"$dir/last-command.log" 2>&1 || { cat "$dir/last-command.log" >&2; exit 1; }; }

# The CA and the server's certificate.
quiet openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$dir/ca/ca.key" -out "$dir/ca/ca.pem" -days 30 -subj "/CN=Nelvo Demo CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
printf '%s\n' "[server]" "basicConstraints = CA:FALSE" "keyUsage = digitalSignature" \
  "extendedKeyUsage = serverAuth" "subjectAltName = IP:127.0.0.1,DNS:localhost" >"$dir/ca/server.ext"
quiet openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$dir/ca/server.key" -out "$dir/ca/server.csr" -subj "/CN=127.0.0.1"
quiet openssl x509 -req -in "$dir/ca/server.csr" -CA "$dir/ca/ca.pem" -CAkey "$dir/ca/ca.key" \
  -CAcreateserial -days 30 -sha256 -extfile "$dir/ca/server.ext" -extensions server -out "$dir/ca/server.pem"
chmod 600 "$dir/ca/ca.key" "$dir/ca/server.key"

# The package key pair.
quiet "$pkgsign" keygen "$dir/keys/pkg"

# package <file> <source folder>: zips the folder's contents and signs it.
package() {
  local file=$1 src=$2
  (cd "$src" && quiet zip -q -r -X "$dir/www/software/updates/$file" .)
  quiet "$pkgsign" sign "$dir/keys/pkg.key" "$dir/www/software/updates/$file"
}

catalogue='<?xml version="1.0" encoding="UTF-8"?>
<software>'
# entry <id> <key> <bold part> <plain part> <version> <file> <description>
# "size" is the package's size, "winsize" what it unpacks to (the sum of its
# entries' sizes, as unzip -Zt counts them): the installer's progress runs
# on both.
entry() {
  local size winsize
  size=$(stat -c %s "$dir/www/software/updates/$6")
  winsize=$(unzip -Zt "$dir/www/software/updates/$6" | awk '{ print $3 }')
  [[ $winsize =~ ^[0-9]+$ ]] || { echo "cannot read the unpacked size of $6" >&2; exit 1; }
  catalogue+="
  <application id=\"$1\" name=\"$2\" fullname=\"&lt;b&gt;$3&lt;/b&gt; $4\" version=\"$5\" filename=\"$6\" size=\"$size\" winsize=\"$winsize\">
    <description>&lt;p&gt;$7&lt;/p&gt;</description>
  </application>"
}

# The updater's package holds this program.
mkdir -p "$dir/stage/update"
cp "$program" "$dir/stage/update/Setup.exe"
package update.zip "$dir/stage/update"
entry 0 update "Nelvo Software" Update 1.6.10 update.zip "The installer and updater of the suite."

mkdir -p "$dir/stage/libraries/libraries"
echo "Shared run-time files of the Nelvo demo suite." >"$dir/stage/libraries/libraries/README.txt"
package libraries.zip "$dir/stage/libraries"
entry 100 libraries Run-Time "Libraries &amp; Graphics" 3.2.5 libraries.zip "Shared run-time libraries."

# The eight applications: the demo suite program under each row's
# executable name (it reads which application it is from that name), with
# its desktop entry.
while read -r id key name version; do
  src="$dir/stage/$key"
  mkdir -p "$src"
  cp "$suite" "$src/$key.exe"
  chmod 755 "$src/$key.exe"
  cat >"$src/$key.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Nelvo $name
Comment=Nelvo $name, the demo suite application
Exec="$installed/$key.exe"
Path=$installed
Terminal=false
DESKTOP
  package "$key.zip" "$src"
  entry "$id" "$key" Nelvo "$name" "$version" "$key.zip" "Nelvo $name, the demo suite application."
done <<'ROWS'
1 skorra Skorra 0.9.120
2 plimet Plimet 1.0.31
3 quosk Quosk 0.0.2
4 durvel Durvel 0.0.1
5 sennio Sennio 1.0.8
6 vatho Vatho 0.0.1
7 gorrin Gorrin 0.0.1
8 fenwy Fenwy 0.0.1
ROWS

printf '%s\n</software>\n' "$catalogue" >"$dir/www/software/sync.php"
rm -rf "$dir/stage" "$dir/last-command.log"
