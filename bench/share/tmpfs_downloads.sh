# Sourced by the phone server benchmarks that need a download folder of a fixed size:
# `serve_on_tmpfs SIZE NAME` makes $work and $share_data, mounts a tmpfs of SIZE (mount's own
# form: 600m, 2g) named NAME on the download folder, starts the server (serve.sh) and undoes all
# of it when the script ends. Needs root; says so and exits otherwise.
serve_on_tmpfs() {
  mkdir -p "${QUILLFERN_BENCH_BUILD_DIR:-build-bench}"
  work=$(mktemp -d -p "$PWD/${QUILLFERN_BENCH_BUILD_DIR:-build-bench}")
  share_data=$work/data
  mkdir -p "$share_data/Downloads"
  if ! mount -t tmpfs -o "size=$1,mode=0700" "$2" "$share_data/Downloads"; then
    echo "a $1 tmpfs for the download folder can't be mounted here (needs root)" >&2
    rm -rf "$work"
    exit 1
  fi
  source bench/share/serve.sh
  trap 'exec 3>&-; wait $pid 2>/dev/null; umount "$share_data/Downloads"; rm -rf "$work"' EXIT
}
