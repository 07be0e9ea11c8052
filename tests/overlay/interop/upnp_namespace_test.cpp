// The node's port mapping against miniupnpd from Debian, in a user and
// network namespace of its own: a veth pair for the LAN side and one for
// the WAN side, miniupnpd with its own configuration and nftables tables,
// and the node program (tools/overlay-node) in the same namespace. upnpc
// lists the mappings while the node runs and after it stopped.
#include <gtest/gtest.h>

#include <fstream>

#include "support/child_process.h"
#include "support/peers.h"
#include "support/sandbox.h"
#include "support/source_paths.h"

namespace nelvo::overlay {
namespace {

using nelvo::testing::run_program;
using nelvo::testing::TempDir;

// Takes the work folder, the node program and the port, and reports through its output: fail
// prints a MISSING line and exits with 0, each mapping list stands between its LIST line and END,
// and DONE comes last. Both ends of each veth pair live in one namespace, so packets arrive with
// local source addresses; accept_local must be on and rp_filter off or the kernel drops them. The
// old-run mappings are made before the node starts, as leftovers on its port. The last list is
// taken between stop and quit, so it shows what stop removed, not what the exit did.
const char* kScript = R"SH(
set -u
D=$1; NODE=$2; PORT=$3
fail() { echo "MISSING: $1"; exit 0; }
ip link set lo up || fail "no network administration in the namespace"
sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0 \
  net.ipv4.conf.all.accept_local=1 net.ipv4.conf.default.accept_local=1 || fail "sysctl refused"
ip link add lan0 type veth peer name lanc || fail "veth pairs refused"
ip link add wan0 type veth peer name wanc || fail "veth pairs refused"
ip addr add 10.77.0.1/24 dev lan0; ip addr add 10.77.0.2/24 dev lanc
ip addr add 11.0.0.2/24 dev wan0; ip addr add 11.0.0.1/24 dev wanc
for i in lan0 lanc wan0 wanc; do
  ip link set $i up; sysctl -qw net.ipv4.conf.$i.rp_filter=0 net.ipv4.conf.$i.accept_local=1
done
ip route add default via 11.0.0.1 dev wan0
nft -f "$D/nft.conf" || fail "miniupnpd's nftables back end cannot run in the namespace"
miniupnpd -d -f "$D/miniupnpd.conf" -P "$D/miniupnpd.pid" > "$D/miniupnpd.log" 2>&1 &
MPID=$!
up=0
for i in $(seq 1 200); do
  DESC=$(upnpc -m lanc -s 2> /dev/null | sed -n 's/^ *desc: //p' | head -1)
  if [ -n "$DESC" ]; then up=1; break; fi
  kill -0 $MPID 2> /dev/null || break
  sleep 0.05
done
[ $up = 1 ] || { kill $MPID 2> /dev/null; fail "miniupnpd did not come up: $(tail -3 "$D/miniupnpd.log" | tr '\n' ' ')"; }
upnpc -u "$DESC" -e old-run -a 10.77.0.2 "$PORT" "$PORT" TCP > /dev/null 2>&1
upnpc -u "$DESC" -e old-run -a 10.77.0.2 "$PORT" "$PORT" UDP > /dev/null 2>&1
echo "LIST-BEFORE"; upnpc -u "$DESC" -l 2>&1 | grep -E "^ *[0-9]+ (TCP|UDP)"; echo "END"
export NELVO_ROOT="$D/root"
# libminiupnpc hands strtol a reply buffer that is not NUL-terminated; the
# sanitizer's strict string check flags that read inside the library.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:strict_string_checks=0"
coproc NODE { exec "$NODE" --address 10.77.0.2 --uid 1A2B3C4D --port "$PORT" --upnp-interface lanc \
  --port-mapped --allow 10.77.0.0/24 2>&1; }
wait_for() {
  local line
  while IFS= read -r -t 30 line <&${NODE[0]}; do
    echo "node: $line"
    [ "$line" = "$1" ] && return 0
  done
  return 1
}
echo start >&${NODE[1]}
wait_for "event started" && wait_for "event mapped" || echo "node did not map"
echo "LIST-RUNNING"; upnpc -u "$DESC" -l 2>&1 | grep -E "^ *[0-9]+ (TCP|UDP)"; echo "END"
echo stop >&${NODE[1]}
wait_for "event stopped" || echo "node did not stop"
echo "LIST-STOPPED"; upnpc -u "$DESC" -l 2>&1 | grep -E "^ *[0-9]+ (TCP|UDP)"; echo "END"
echo quit >&${NODE[1]}
wait $NODE_PID
kill $MPID 2> /dev/null; wait $MPID 2> /dev/null
echo "DONE"
)SH";

// The table and the three empty chains must bear the names that kMiniupnpd gives, since miniupnpd
// puts its rules there. The base chains jump to them, and the script loads all this before it
// starts the daemon.
const char* kNft = R"(table inet miniupnpd {
    chain forward { type filter hook forward priority 0; policy accept; jump forwardUPnP; }
    chain forwardUPnP { }
    chain prerouting { type nat hook prerouting priority -100; policy accept; jump UPnP; }
    chain postrouting { type nat hook postrouting priority 100; policy accept; jump UPnP-Postrouting; }
    chain UPnP { }
    chain UPnP-Postrouting { }
}
)";

const char* kMiniupnpd = R"(ext_ifname=wan0
listening_ip=lan0
port=0
enable_natpmp=no
enable_upnp=yes
secure_mode=no
system_uptime=yes
uuid=00000000-0000-0000-0000-000000000077
upnp_table_name=miniupnpd
upnp_nat_table_name=miniupnpd
upnp_forward_chain=forwardUPnP
upnp_nat_chain=UPnP
upnp_nat_postrouting_chain=UPnP-Postrouting
allow 1024-65535 10.77.0.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
)";

// Gives the text between a marker line and the next END line. For "LIST-STOPPED\nEND\n" the start
// is 0 and END is at 13, so the length is 13 - 0 - 12 - 1 = 0 and an empty list gives an empty
// string, unlike a marker that was never printed.
std::string section(const std::string& out, const std::string& name) {
  const auto start = out.find(name + "\n");
  if (start == std::string::npos) return "<missing>";
  const auto end = out.find("END\n", start);
  return out.substr(start + name.size() + 1, end == std::string::npos ? std::string::npos : end - start - name.size() - 1);
}

TEST(UpnpInterop, MiniupnpdInANamespaceSeesTheNodesMappings) {
  // A trial run of "true" tells a machine that forbids such namespaces from a real failure of the
  // mapping. Mapping the user to root is what lets the script run ip, sysctl and nft inside.
  if (run_program({"unshare", "--user", "--map-root-user", "--net", "true"}).exit_code != 0)
    NELVO_MISSING_PEER("unprivileged user and network namespaces (unshare --user --net)")
        << "this machine refuses them";
  TempDir dir;
  // Each temporary stream closes at the end of its statement, so the files are complete before
  // bash reads them.
  std::ofstream(dir.path() / "run.sh") << kScript;
  std::ofstream(dir.path() / "nft.conf") << kNft;
  std::ofstream(dir.path() / "miniupnpd.conf") << kMiniupnpd;
  std::filesystem::create_directories(dir.path() / "root");
  const std::string node = nelvo::testing::tools_dir().string() + "/overlay-node/overlay-node";
  const auto r = run_program({"unshare", "--user", "--map-root-user", "--net", "bash",
                              (dir.path() / "run.sh").string(), dir.path().string(), node, "5099"});
  const std::string& out = r.output;
  // The script exits with 0 here too, so only the text tells. The marker counts only at the start
  // of a line, and the 9 skipped characters are "MISSING: " itself, which leaves the reason.
  if (out.rfind("MISSING: ", 0) == 0 || out.find("\nMISSING: ") != std::string::npos)
    NELVO_MISSING_PEER("network administration in a user namespace") << out.substr(out.find("MISSING: ") + 9);
  // DONE follows all three lists, so from here on no section can be absent and the searches for
  // missing text below mean something.
  ASSERT_NE(out.find("DONE"), std::string::npos) << out;
  // Proves that the leftovers were really in place; otherwise their absence from the running list
  // would show nothing.
  EXPECT_NE(section(out, "LIST-BEFORE").find("'old-run'"), std::string::npos) << out;
  const std::string running = section(out, "LIST-RUNNING");
  EXPECT_NE(running.find("TCP  5099->10.77.0.2:5099  'NelvoTCP'"), std::string::npos) << out;
  EXPECT_NE(running.find("UDP  5099->10.77.0.2:5099  'NelvoUDP'"), std::string::npos) << out;
  EXPECT_EQ(running.find("old-run"), std::string::npos) << out;
  const std::string stopped = section(out, "LIST-STOPPED");
  // The common prefix covers both NelvoTCP and NelvoUDP.
  EXPECT_EQ(stopped.find("Nelvo"), std::string::npos) << out;
}

}  // namespace
}  // namespace nelvo::overlay
