# Sourced by the scripts that run the tests (test.sh, soak-tests.sh): the environment every run
# gets. A private Xvfb for the tests that need a display (scripts/display.sh), fresh XDG folders
# so no test reaches the user's own, and `tree_ctest DIR ARGS...`, which runs ctest in a build
# folder on a private session bus, with the sanitizers' options when the folder is a sanitizer
# build. `test_env_cleanup` stops the display and removes the folders; the caller runs it on exit.
test_env_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$test_env_root/scripts/display.sh"
test_env_xdg=$(mktemp -d)
test_env_cleanup() {
  signal_own TERM "$xvfb_pid"
  rm -rf "$test_env_xdg"
  return 0
}
mkdir -m 700 "$test_env_xdg/data" "$test_env_xdg/config" "$test_env_xdg/cache" "$test_env_xdg/runtime"
export XDG_DATA_HOME=$test_env_xdg/data XDG_CONFIG_HOME=$test_env_xdg/config XDG_CACHE_HOME=$test_env_xdg/cache
export XDG_RUNTIME_DIR=$test_env_xdg/runtime
export QUILLFERN_TEST_ARTIFACTS=${QUILLFERN_TEST_ARTIFACTS:-$test_env_root/build/artifacts}
mkdir -p "$QUILLFERN_TEST_ARTIFACTS"

tree_ctest() {
  local dir=$1
  shift
  (
    cd "$dir"
    if grep -q '^QUILLFERN_SANITIZE:BOOL=ON' CMakeCache.txt; then
      # Instrumented frames are two to three times larger: the same depth of nesting needs a
      # larger stack than the plain build (glibc gives new threads this size too). GTK and
      # fontconfig keep memory to the end on purpose, so leaks are not reported.
      ulimit -s 65536
      export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_string_checks=1
      export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
      # The GTK program's own crash report would take a fatal signal from the sanitizer, whose
      # report says where it happened.
      if grep -q '^QUILLFERN_DESKTOP:BOOL=ON' CMakeCache.txt; then
        export ASAN_OPTIONS=$ASAN_OPTIONS:allow_user_segv_handler=0
      fi
    fi
    dbus-run-session --config-file="$test_env_root/tests/support/session-bus.conf" -- ctest "$@"
  )
}
