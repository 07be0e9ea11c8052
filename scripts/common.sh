# Shared by the wrappers: where the builds live and how to configure them.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${NELVO_JOBS:-$(nproc 2>/dev/null || echo 2)}

# configure <build dir> <cmake args...>: configures once, then only rebuilds.
# A build folder that a group shares (another user of this computer runs
# the same checkout) stays writable by that group: what the scripts make
# or regenerate there (build.ninja, objects, sandboxes) keeps the group's
# write bit, instead of the umask of whoever ran last taking it away.
if [ -d "$root/build" ] && [ -n "$(find "$root/build" -maxdepth 0 -perm -g+w 2>/dev/null)" ]; then
  umask 002
fi

configure() {
  local dir=$1; shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$root" -B "$dir" -G Ninja "$@"
  fi
}

# ccache: paths under the checkout hash as relative ones, so a fresh clone in
# another folder still hits the cache.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
