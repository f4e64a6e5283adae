# Configures a sanitizer build (sourced by the test scripts):
#   configure_sanitized DIR SANITIZERS [cmake arguments...]
# Quiet unless configuring fails: then cmake's whole output is shown.
# -O1 with line tables only (-g1): a report still names every frame's file
# and line, and the build takes about a third less time than -O2 -g.
configure_sanitized() {
  local dir=$1 sanitizers=$2 output
  shift 2
  output=$(CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} cmake -S . -B "$dir" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
    -DKESTRUNE_SANITIZE="$sanitizers" \
    -DKESTRUNE_WARNINGS_AS_ERRORS=ON \
    $(command -v ccache >/dev/null && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache) "$@" 2>&1) || {
    printf '%s\n' "$output" >&2
    return 1
  }
}
