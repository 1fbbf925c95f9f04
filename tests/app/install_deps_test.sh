# scripts/install-deps.sh asks for the packages that building and running the program need, and
# with --tests for those of the tests and benchmarks as well, so an ordinary user without a
# browser or the benchmarks' peers can still build the program. Stand-ins on the PATH answer
# for dpkg and say everything is installed, so nothing is ever installed here.
set -euo pipefail
source_root=$1
stubs=$(mktemp -d)
trap 'rm -rf "$stubs"' EXIT
printf '#!/usr/bin/env bash\necho "${@: -1}" >>"%s/asked"\necho "install ok installed"\n' "$stubs" >"$stubs/dpkg-query"
printf '#!/usr/bin/env bash\nexit 0\n' >"$stubs/npm"
printf '#!/usr/bin/env bash\necho "apt-get ran" >&2\nexit 1\n' >"$stubs/apt-get"
chmod +x "$stubs/"*

asked() {
  rm -f "$stubs/asked"
  PATH="$stubs:$PATH" "$source_root/scripts/install-deps.sh" "$@"
  sort "$stubs/asked"
}
program=$(asked)
tests=$(asked --tests)
failed=0
for p in libwebkit2gtk-4.1-dev libgtk-3-dev libvips-dev cmake; do
  grep -qx "$p" <<<"$program" || { echo "the program's set lacks $p"; failed=1; }
done
for p in chromium nautilus wrk ghostscript rmlint libgtest-dev xvfb; do
  grep -qx "$p" <<<"$program" && { echo "the program's set asks for $p, which only the tests use"; failed=1; }
  grep -qx "$p" <<<"$tests" || { echo "the tests' set lacks $p"; failed=1; }
done
[ -z "$(comm -23 <(echo "$program") <(echo "$tests"))" ] || { echo "--tests leaves out some of the program's packages"; failed=1; }
[ "$failed" = 0 ] && echo "install-deps.sh asks for the program's packages alone, and with --tests for the tests' too."
exit "$failed"
