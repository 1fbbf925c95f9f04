# Sourced by the phone server benchmarks, after they set $work (a fresh folder) and
# $share_data (the server's data folder inside it): builds the driver, starts its server and
# sets $pid, $port and $token. The server and $work go when the script ends.
build=${QUILLFERN_BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLFERN_TESTS=OFF -DQUILLFERN_DESKTOP=OFF >/dev/null
cmake --build "$build" --target bench_share >/dev/null
fifo="$work/in"
mkfifo "$fifo"
mkdir -p "$share_data"
"$build/bench/share/bench_share" serve "$share_data" <"$fifo" >"$work/out" &
pid=$!
exec 3>"$fifo"
trap 'exec 3>&-; wait $pid 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 50); do [ -s "$work/out" ] && break; sleep 0.1; done
read -r port token <"$work/out"
