# The tests that make network namespaces need no root. Run as root (as CI runs), this runs the
# discovery tests once more as the user nobody, who then makes them inside a user namespace of
# its own; run as anyone else, it runs them as that user.
set -euo pipefail
binary=$1
filter='Discovery.*'
if [ "$(id -u)" -ne 0 ]; then
  exec "$binary" --gtest_filter="$filter"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A copy of the test program where nobody can reach it: the build folder may be in root's home.
cp "$binary" "$work/"
chown -R nobody "$work"
cd "$work"
HOME=$work TMPDIR=$work XDG_RUNTIME_DIR=$work \
  setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups "$work/$(basename "$binary")" --gtest_filter="$filter"
