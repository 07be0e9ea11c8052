# Shared by the wrappers: where the builds live and how to configure them.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${NELVO_JOBS:-$(nproc 2>/dev/null || echo 2)}

# configure <build dir> <cmake args...>: configures once, then only rebuilds.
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
