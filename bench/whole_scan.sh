# Shared by the whole-scan benchmarks (downloads/, extensions/): sourced after `top`, `build`,
# `work` and `nice_level` are set. Builds the Release tree, names the backend port, starts and
# stops the development backend, and parses /usr/bin/time -v records (bench/time_record.py).

# Checks that the tools named are installed, and on exit stops the backend and removes $work
# unless QZ_BENCH_WORK named it.
bench_begin() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "run_bench: $tool is missing (scripts/install-deps installs it)" >&2; exit 1; }
  done
  export QZ_BENCH_TOP="$top"
  backend_pid=""
  trap bench_end EXIT
}

bench_end() {
  bench_stop_backend
  if [ -z "${QZ_BENCH_WORK:-}" ]; then rm -rf "$work"; fi
}

# Builds qz_scanner and qz_devbackend in $build (Release) and sets `port` to the backend
# port the scanner was built for.
bench_build() {
  echo "== building qz_scanner and qz_devbackend in $build (Release)"
  # GCC 12 at -O3 reports a false -Wrestrict on `"*" + std::string&&` (GCC bug 105329);
  # it stays a warning here so that the benchmark builds whatever the tree's state.
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-Wno-error=restrict \
    -DQZ_BUILD_TESTS=OFF -DQZ_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" -j2 --target qz_scanner qz_devbackend >/dev/null
  local host
  host=$(sed -n 's/.*kBackendHost = "\(.*\)";/\1/p' "$build/generated/qz_build_settings.h")
  port=${host##*:}
  case "$host" in localhost:*|127.0.0.1:*) ;; *) echo "run_bench: the build's backend host $host is not local" >&2; exit 1 ;; esac
}

bench_port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Starts the development backend with DIR/config.json and DIR/verdicts.json, its database in
# DIR, once the port is free (another user, an integration test, finishes first); sets
# `backend_pid`.
bench_start_backend() {
  local dir=$1
  for _ in $(seq 1 120); do bench_port_busy "$port" || break; sleep 1; done
  if bench_port_busy "$port"; then echo "run_bench: port $port stays busy" >&2; exit 1; fi
  nice -n "$nice_level" "$build/qz_devbackend" --port "$port" --config "$dir/config.json" --verdicts "$dir/verdicts.json" \
    --db "$dir/backend.sqlite" >"$dir/backend.out" 2>"$dir/backend.err" &
  backend_pid=$!
  for _ in $(seq 1 100); do
    grep -q "listening on" "$dir/backend.out" 2>/dev/null && break
    if ! kill -0 "$backend_pid" 2>/dev/null; then cat "$dir/backend.err" >&2; exit 1; fi
    sleep 0.1
  done
}

bench_stop_backend() {
  if [ -n "$backend_pid" ]; then kill "$backend_pid" 2>/dev/null || true; wait "$backend_pid" 2>/dev/null || true; fi
  backend_pid=""
}
