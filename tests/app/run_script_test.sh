# scripts/run.sh builds the program alone, not the tests, and starts it with the arguments given.
# It runs in a copy of the scripts beside stand-ins: packages that are there, a build that writes
# down what it was asked to build, and a program that writes down how it was started.
set -euo pipefail
source_root=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/scripts" "$tree/build/src/app"
cp "$source_root/scripts/run.sh" "$tree/scripts/"
printf '#!/usr/bin/env bash\nexit 0\n' >"$tree/scripts/install-deps.sh"
printf '#!/usr/bin/env bash\necho "built ${QUILLFERN_BUILD_TARGET:-everything}" >>"%s/done"\n' "$tree" >"$tree/scripts/build.sh"
printf '#!/usr/bin/env bash\necho "started $*" >>"%s/done"\n' "$tree" >"$tree/build/src/app/quillfern"
chmod +x "$tree/scripts/"*.sh "$tree/build/src/app/quillfern"
env -u QUILLFERN_BUILD_TARGET -u QUILLFERN_BUILD_DIR "$tree/scripts/run.sh" --hidden
expected=$'built quillfern\nstarted --hidden'
if [ "$(cat "$tree/done")" != "$expected" ]; then
  echo "scripts/run.sh did:"
  cat "$tree/done"
  exit 1
fi
echo "scripts/run.sh built the program alone and started it."
