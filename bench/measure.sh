#!/usr/bin/env bash
# The measuring half of scripts/bench: runs every benchmark, prints the table and writes it with its
# header and notes to OUTPUT. Run it only through scripts/bench, which puts it in a private network
# namespace (the tunnel ports) and in tests/support/isolated-run (a throw-away HOME and GNOME
# settings store).
#
# Usage: measure.sh quick|full|front BUILD_DIR OUTPUT   (front: the HTTP proxy front's section alone)
# shellcheck disable=SC2016  # backquotes in the markdown written out are literal
set -euo pipefail
mode=${1:?usage: measure.sh quick|full|front BUILD_DIR OUTPUT}
build=${2:?usage: measure.sh quick|full|front BUILD_DIR OUTPUT}
output=${3:?usage: measure.sh quick|full|front BUILD_DIR OUTPUT}
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tests/e2e/lib.sh"

if [ "$mode" = quick ]; then
  startup_runs=5 click_rounds=3 round_cycles=1 round_listens=2 round_timings=4 tick_batches=5 shutdown_runs=3 cpu_seconds=10
  front_runs=3 front_mib=128 front_ttfb_runs=50 front_parallel_runs=3
else
  startup_runs=15 click_rounds=5 round_cycles=2 round_listens=3 round_timings=6 tick_batches=15 shutdown_runs=10 cpu_seconds=60
  front_runs=9 front_mib=256 front_ttfb_runs=300 front_parallel_runs=15
fi
front_parallel=100 front_object_kib=64
front_port=1081
tick_batch_size=200
cpu_windows=6 # the CPU interval is read in this many slices, for the spread
# The clicks run in rounds, each after its own baselines (the bare ss-local, gsettings alone), so that
# a figure and the baseline it is set against come from the same minutes of a machine whose speed drifts.
click_cycles=$((click_rounds * round_cycles))
listen_runs=$((click_rounds * round_listens))
hyperfine_runs=$((click_rounds * round_timings))
program="$build/src/vexmora-vpn"
floor="$build/bench/bench_floor"
tools=("$program" "$floor" "$build/bench/bench_startup" "$build/bench/bench_proc" "$build/bench/bench_clicks" "$build/bench/bench_front")
[ "$mode" != front ] || tools=("$build/bench/bench_front")
for tool in "${tools[@]}"; do
  [ -x "$tool" ] || vx_fail "$tool is missing: build $build first (scripts/bench does)"
done

vx_require_isolated_settings
ip -o link show up | grep -qv ' lo:' &&
  vx_fail "not in a private network namespace (interfaces other than lo are up): run scripts/bench"
vx_init "$HOME/bench"
trap vx_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
values="$VX_DIR/values"
connect_set=0 connect_get=0 connect_list=0 disconnect_set=0 disconnect_get=0 disconnect_list=0 # gsettings runs, counted below
cpu_resolution=0
mkdir -p "$values"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# ---------------------------------------------------------------------------------------------
# Numbers

# record FILE: appends the "key value" lines of FILE to $values/KEY (one value a line).
record() {
  local key value
  while read -r key value; do
    if [[ $key =~ ^[a-z_.]+$ ]] && [[ $value =~ ^[0-9.]+$ ]]; then
      printf '%s\n' "$value" >>"$values/$key"
    fi
  done <"$1"
}

# summary KEY [SCALE] [OFFSET]: "median min max n" of (value * SCALE + OFFSET) over the recorded values.
summary() {
  [ -s "$values/$1" ] || vx_fail "no values recorded for $1"
  sort -g "$values/$1" | awk -v s="${2:-1}" -v o="${3:-0}" '{ v[NR] = $1 * s + o }
    END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
          printf "%.6f %.6f %.6f %d\n", m, v[1], v[NR], NR }'
}

# figure KEY DECIMALS UNIT [SCALE] [OFFSET]: "median UNIT (min–max, n=N)".
figure() {
  local median min max n
  read -r median min max n < <(summary "$1" "${4:-1}" "${5:-0}")
  printf "%.${2}f %s (%.${2}f–%.${2}f, n=%d)" "$median" "$3" "$min" "$max" "$n"
}

median_of() { summary "$@" | cut -d' ' -f1; }

# verdict VALUE LIMIT: "met" when VALUE < LIMIT (or equal: targets say "within").
verdict() { awk -v v="$1" -v l="$2" 'BEGIN { print (v <= l ? "met" : "**missed**") }'; }

calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }

# ---------------------------------------------------------------------------------------------
# 1. Start-up and peak memory, the program against a bare Qt window with a tray icon

# startup_run [--warm-up] KEY BINARY [NAME=VALUE...]: one observed start with those environment
# variables; its figures recorded under KEY (a warm-up run only fills the caches).
startup_run() {
  local warm_up=0
  if [ "$1" = --warm-up ]; then
    warm_up=1
    shift
  fi
  local key=$1 binary=$2 out="$VX_DIR/startup.out"
  shift 2
  # The program's start, split by its log lines: settings read, Qt up, window built, shown.
  local marks=()
  [ "$key" != program ] || marks=(--mark "startup.exec=[Config] ✅ Application directory initialized"
    --mark "startup.init=[DEBUG] Loaded embedded icon" --mark "startup.window=[DEBUG] Signal handlers registered"
    --mark "startup.shown=")
  env -u DBUS_SESSION_BUS_ADDRESS -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb "$@" \
    "$build/bench/bench_startup" "${marks[@]}" -- "$binary" >"$out" 2>&1 </dev/null || {
    cat "$out" >&2
    vx_fail "start-up run of $binary failed"
  }
  if [[ $key == program* ]]; then
    grep -qx 'exit status 0' "$out" || vx_fail "the program did not end cleanly on SIGTERM: $(grep '^exit ' "$out")"
  fi
  sed -n 's/^startup_ms /'"$key"'.startup_ms /p; s/^maxrss_kib /'"$key"'.maxrss_kib /p' "$out" >"$out.kv"
  [ "$(wc -l <"$out.kv")" = 2 ] || vx_fail "bench_startup reported no figures for $binary"
  grep '^startup\.' "$out" >>"$out.kv" || true
  [ "$warm_up" = 1 ] || record "$out.kv"
  # Let trayer drop the closed icon before the next start.
  sleep 0.3
}

# The program turns off Qt's GLX integration (QT_XCB_GL_INTEGRATION=none) for itself: it never
# draws with OpenGL, yet setting GLX up is a large part of a Qt start on Xvfb's software Mesa. The
# floor runs as a bare Qt program does, and once more with the same setting, like for like.
measure_startup() {
  vx_step "Start-up: $startup_runs runs each of the floor (also without GLX) and the program, interleaved"
  local no_gl=QT_XCB_GL_INTEGRATION=none
  startup_run --warm-up floor "$floor"
  startup_run --warm-up program "$program"
  local i
  for ((i = 0; i < startup_runs; i++)); do
    startup_run floor "$floor"
    startup_run program "$program"
    startup_run floor_nogl "$floor" "$no_gl"
  done
  vx_note "floor $(figure floor.startup_ms 0 ms), program $(figure program.startup_ms 0 ms)"
  vx_note "floor without GLX: $(figure floor_nogl.startup_ms 0 ms)"
}

# ---------------------------------------------------------------------------------------------
# 2. Baselines: the bare ss-local, one gsettings run

# ss-local's configuration as the program writes it, for the bare start.
write_tunnel_config() {
  (
    umask 077
    printf '{"server": "127.0.0.1", "server_port": %s, "local_address": "127.0.0.1", "local_port": %s, "password": %s, "method": "%s", "timeout": 300}\n' \
      "$VX_TUNNEL_PORT" "$VX_SOCKS_PORT" "$(vx_json_string "$VEXMORA_VPN_PASSWORD")" "$VX_METHOD" >"$VX_DIR/ss-local.json"
  )
}

# baselines LISTENS TIMINGS: the bare ss-local's start to listening LISTENS times; one gsettings
# set, get and list-recursively TIMINGS times each.
baselines() {
  local i out="$VX_DIR/listen.out"
  for ((i = 0; i < $1; i++)); do
    vx_require_free_ports "$VX_SOCKS_PORT"
    "$build/bench/bench_proc" listen-time "$VX_SOCKS_PORT" -- ss-local -c "$VX_DIR/ss-local.json" >"$out" 2>>"$VX_DIR/ss-local.log" ||
      vx_fail "the bare ss-local did not listen: $(tail -n 5 "$VX_DIR/ss-local.log")"
    record "$out"
  done
  hyperfine_times "$2" gsettings_set_ms --prepare 'gsettings set org.gnome.system.proxy mode manual' \
    'gsettings set org.gnome.system.proxy mode none'
  hyperfine_times "$2" gsettings_get_ms 'gsettings get org.gnome.system.proxy mode'
  hyperfine_times "$2" gsettings_list_ms 'gsettings list-recursively org.gnome.system.proxy'
}

# hyperfine_times RUNS KEY HYPERFINE-ARGUMENTS...: every run's time (ms) recorded under KEY.
hyperfine_times() {
  local runs=$1 key=$2
  shift 2
  hyperfine -N --style none --warmup 3 --runs "$runs" --export-json "$VX_DIR/hyperfine.json" "$@" \
    >"$VX_DIR/hyperfine.log" 2>&1 || {
    cat "$VX_DIR/hyperfine.log" >&2
    vx_fail "hyperfine failed"
  }
  python3 -c 'import json, sys
for t in json.load(open(sys.argv[1]))["results"][0]["times"]: print(sys.argv[2], t * 1000)' \
    "$VX_DIR/hyperfine.json" "$key" >"$VX_DIR/hyperfine.kv"
  record "$VX_DIR/hyperfine.kv"
}

# ---------------------------------------------------------------------------------------------
# 3. Clicks and the watchdog's tick, in-process (offscreen)

run_clicks() {
  env -u DISPLAY QT_QPA_PLATFORM=offscreen "$build/bench/bench_clicks" "$@"
}

measure_clicks() {
  vx_step "Click-to-connected and disconnect: $click_rounds rounds of $round_cycles cycles, each after its baselines ($round_listens bare ss-local starts, $round_timings runs of each gsettings command); the watchdog's tick: $tick_batches batches of $tick_batch_size"
  write_tunnel_config
  local round batches
  for ((round = 1; round <= click_rounds; round++)); do
    baselines "$round_listens" "$round_timings"
    batches=0
    [ "$round" != "$click_rounds" ] || batches=$tick_batches
    vx_require_free_ports "$VX_SOCKS_PORT"
    run_clicks --cycles "$round_cycles" --batches "$batches" --batch-size "$tick_batch_size" \
      --log "$VX_DIR/clicks.log" >"$VX_DIR/clicks.out" 2>"$VX_DIR/clicks.err" || {
      tail -n 30 "$VX_DIR/clicks.log" "$VX_DIR/clicks.err" >&2
      vx_fail "the click benchmark failed"
    }
    record "$VX_DIR/clicks.out"
  done
  vx_note "ss-local listens after $(figure listen_ms 1 ms)"
  vx_note "gsettings set $(figure gsettings_set_ms 1 ms), get $(figure gsettings_get_ms 1 ms), list-recursively $(figure gsettings_list_ms 1 ms)"
  vx_note "connect $(figure connect_ms 1 ms), disconnect $(figure disconnect_ms 1 ms), tick $(figure tick_us 0 µs)"
}

# What the proxy switch runs, counted from the processes really started: one connect and one
# disconnect under strace. The benchmark's own read-backs carry VEXMORA_BENCH_CHECK and are left out.
count_gsettings() {
  vx_step "Counting the gsettings runs of one connect and one disconnect (strace)"
  vx_require_free_ports "$VX_SOCKS_PORT"
  strace -f -qq -v -s 256 -e trace=execve -e signal=none -o "$VX_DIR/execve.trace" \
    env -u DISPLAY QT_QPA_PLATFORM=offscreen "$build/bench/bench_clicks" --cycles 1 --batches 1 --batch-size 1 \
    --log "$VX_DIR/count.log" >/dev/null 2>"$VX_DIR/count.err" || {
    tail -n 30 "$VX_DIR/count.log" "$VX_DIR/count.err" >&2
    vx_fail "the counting run failed"
  }
  # The program's runs before the benchmark's first check belong to the connect, the rest to the disconnect.
  awk '/execve\(".*\/gsettings"/ && / = 0$/ {
         if (/VEXMORA_BENCH_CHECK/) { checked = 1; next }
         verb = $0; sub(/^[^[]*\["[^"]*", "/, "", verb); sub(/".*/, "", verb)
         if (checked) off[verb]++; else on[verb]++ }
       END { printf "%d %d %d %d %d %d\n", on["set"], on["get"], on["list-recursively"], off["set"], off["get"], off["list-recursively"] }' \
    "$VX_DIR/execve.trace" >"$VX_DIR/gsettings.count"
  read -r connect_set connect_get connect_list disconnect_set disconnect_get disconnect_list <"$VX_DIR/gsettings.count"
  if [ "$((connect_set + connect_get))" = 0 ] || [ "$((disconnect_set + disconnect_get))" = 0 ]; then
    vx_fail "no gsettings run seen in the trace: the count is not to be trusted"
  fi
  vx_note "connect: $connect_set set, $connect_get get, $connect_list list; disconnect: $disconnect_set set, $disconnect_get get, $disconnect_list list"
}

# ---------------------------------------------------------------------------------------------
# 4. The real binary on the private desktop: idle CPU while connected, shutdown on SIGTERM

# cpu_ticks PID: utime + stime of the process (all its threads), in clock ticks.
cpu_ticks() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }

# cpu_ns PID: the same from the scheduler's accounting in nanoseconds (live threads only).
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%d\n", s }'; }

start_connected_program() {
  vx_require_free_ports "$VX_SOCKS_PORT"
  vx_start_app "$program" >/dev/null
  local window
  window=$(vx_wait_window)
  vx_click_button "$window" >/dev/null
  vx_require_connected
}

# measure_cpu: the connected program left alone for $cpu_seconds, read in $cpu_windows slices.
measure_cpu() {
  vx_step "Idle CPU while connected: ${cpu_seconds} s"
  local tunnel hz slice i
  tunnel=$(vx_last_tunnel_pid)
  hz=$(getconf CLK_TCK)
  slice=$(calc "$cpu_seconds / $cpu_windows")
  # Idle means after the connect's own work: the notification balloon stays up for 10 s.
  sleep 11
  local app0 tun0 ns0 app1 tun1 ns1 app_first tun_first ns_first start_ns end_ns
  app0=$(cpu_ticks "$VX_APP_PID") tun0=$(cpu_ticks "$tunnel") ns0=$(cpu_ns "$VX_APP_PID")
  app_first=$app0 tun_first=$tun0 ns_first=$ns0
  start_ns=$(date +%s%N)
  for ((i = 0; i < cpu_windows; i++)); do
    sleep "$slice"
    app1=$(cpu_ticks "$VX_APP_PID") tun1=$(cpu_ticks "$tunnel") ns1=$(cpu_ns "$VX_APP_PID")
    printf 'cpu_window_pct %s\n' "$(calc "($app1 - $app0) * 100 / $hz / $slice")" >>"$VX_DIR/cpu.kv"
    app0=$app1 tun0=$tun1 ns0=$ns1
  done
  end_ns=$(date +%s%N)
  local seconds
  seconds=$(calc "($end_ns - $start_ns) / 1e9")
  {
    printf 'cpu_pct %s\n' "$(calc "($app1 - $app_first) * 100 / $hz / $seconds")"
    printf 'cpu_ns_pct %s\n' "$(calc "($ns1 - $ns_first) / 1e7 / $seconds")"
    printf 'tunnel_cpu_pct %s\n' "$(calc "($tun1 - $tun_first) * 100 / $hz / $seconds")"
  } >>"$VX_DIR/cpu.kv"
  record "$VX_DIR/cpu.kv"
  cpu_resolution=$(calc "100 / $hz / $seconds")
  vx_alive "$tunnel" || vx_fail "ss-local died during the idle interval"
  vx_require_connected
  vx_note "program $(figure cpu_pct 3 %), ss-local $(figure tunnel_cpu_pct 3 %)"
}

measure_shutdown() {
  vx_step "Shutdown on SIGTERM while connected: $shutdown_runs runs of the real program"
  vx_start_page_server
  local i
  for ((i = 0; i < shutdown_runs; i++)); do
    start_connected_program
    [ "$i" != 0 ] || measure_cpu
    # Split by the program's log lines: signal handled, proxy switched off, ss-local stopped, exit.
    "$build/bench/bench_proc" exit-time "$VX_APP_PID" "$VX_APP_LOG" \
      "shutdown.signal=[DEBUG] Received signal 15" "shutdown.proxy=$VX_DISABLED_LINE" \
      "shutdown.stop=[DEBUG] VPN disconnected, proxy reset" "shutdown.teardown=" >"$VX_DIR/exit.out" ||
      vx_fail "timing the shutdown failed"
    vx_wait_app_exit 30
    vx_require_log "[DEBUG] Received signal 15, cleaning up..."
    vx_require_clean_end
    record "$VX_DIR/exit.out"
  done
  vx_note "exit after $(figure exit_ms 1 ms)"
}

# ---------------------------------------------------------------------------------------------
# 5. The HTTP proxy front beside straight SOCKS5, through the same ss-local and ss-server

front_load_before='' front_load_after=''

measure_front() {
  vx_step "HTTP proxy front beside straight SOCKS5: $front_runs × $front_mib MiB, $front_ttfb_runs first bytes, $front_parallel_runs × $front_parallel at once"
  vx_require_free_ports "$VX_SOCKS_PORT" "$front_port"
  front_load_before=$(cut -d' ' -f1-3 /proc/loadavg)
  "$build/bench/bench_front" --runs "$front_runs" --size-mib "$front_mib" --ttfb-runs "$front_ttfb_runs" \
    --parallel "$front_parallel" --parallel-runs "$front_parallel_runs" --object-kib "$front_object_kib" \
    >"$VX_DIR/front.out" 2>"$VX_DIR/front.err" || {
    tail -n 30 "$VX_DIR/front.out" "$VX_DIR/front.err" >&2
    vx_fail "the front benchmark failed"
  }
  front_load_after=$(cut -d' ' -f1-3 /proc/loadavg)
  record "$VX_DIR/front.out"
  vx_note "one transfer: front $(figure front.mibs.http 0 MiB/s), CONNECT $(figure front.mibs.connect 0 MiB/s), SOCKS5 $(figure front.mibs.socks 0 MiB/s)"
  vx_note "first byte: front $(figure front.ttfb_us.http 0 µs), CONNECT $(figure front.ttfb_us.connect 0 µs), SOCKS5 $(figure front.ttfb_us.socks 0 µs)"
}

# The share of SOCKS5's median throughput that a route reached, in per cent.
front_share() { calc "$(median_of "front.mibs.$1") * 100 / $(median_of front.mibs.socks)"; }
# A route's median time to first byte minus SOCKS5's, in µs.
front_added() { calc "$(median_of "front.ttfb_us.$1") - $(median_of front.ttfb_us.socks)"; }

front_rows() {
  local route=$1 label=$2 share added
  share=$(front_share "$route") added=$(front_added "$route")
  printf '| One large transfer (%s MiB), %s | %s | %s | ≥ 90 %% of SOCKS5 | %s (%.1f %%) | the front'\''s thread: %.2f s CPU per GiB relayed; ss-local: %.2f s per GiB |\n' \
    "$front_mib" "$label" "$(figure "front.mibs.$route" 0 MiB/s)" "$(figure front.mibs.socks 0 MiB/s)" \
    "$(verdict 90 "$share")" "$share" "$(median_of "front.cpu_s_per_gib.$route")" "$(median_of front.ss_local_cpu_s_per_gib)"
  printf '| Time to first byte, %s-byte response, %s | %s | %s | < 1 ms added | %s (%+.0f µs) | %s |\n' \
    64 "$label" "$(figure "front.ttfb_us.$route" 0 µs)" "$(figure front.ttfb_us.socks 0 µs)" \
    "$(verdict "$added" 999.999)" "$added" "$(front_first_byte_note "$route")"
  printf '| %s requests at once (%s KiB each), %s: until the last byte | %s | %s | — | %.2f × | median request %.1f ms (SOCKS5 %.1f ms); the front'\''s thread: %.0f ms CPU per batch |\n' \
    "$front_parallel" "$front_object_kib" "$label" "$(figure "front.parallel_ms.$route" 1 ms)" \
    "$(figure front.parallel_ms.socks 1 ms)" "$(calc "$(median_of "front.parallel_ms.$route") / $(median_of front.parallel_ms.socks)")" \
    "$(median_of "front.parallel_median_ms.$route")" "$(median_of front.parallel_median_ms.socks)" \
    "$(median_of "front.parallel_cpu_ms.$route")"
}

front_first_byte_note() {
  if [ "$1" = http ]; then
    printf 'one more loopback hop each way and the front'\''s thread waking for each; against that, the front sends the SOCKS5 greeting, the CONNECT request and the HTTP request to ss-local in one write, where the SOCKS5 client waits for two replies first'
  else
    printf 'the hops of plain http, and the front waits for ss-local'\''s reply before its 200, and the client for the 200 before its request: a round trip more'
  fi
}

front_section() {
  printf '## HTTP proxy front\n\n'
  printf 'Measured by `scripts/bench%s` on %s, on the machine above; load average (1, 5, 15 min) %s before, %s after. ' \
    "$([ "$mode" = full ] && echo '' || echo " --$mode")" "$(date -u '+%Y-%m-%d %H:%M UTC')" "$front_load_before" "$front_load_after"
  printf 'Every request goes one of three ways through the same ss-local and ss-server in the same run, the three taking turns: straight SOCKS5 to ss-local, an absolute-URI request to the front, and a CONNECT through the front. Runs: %s large transfers, %s first bytes and %s batches of %s requests at once per way. Figures: median (min–max, n).\n\n' \
    "$front_runs" "$front_ttfb_runs" "$front_parallel_runs" "$front_parallel"
  printf '| Measure | Through the front | Straight SOCKS5 (same run) | Target | Result | Where the time goes |\n'
  printf '|---|---|---|---|---|---|\n'
  front_rows http 'plain http (absolute URI)'
  front_rows connect CONNECT
  printf '\n### How measured\n\n'
  printf -- '- `bench/front.cpp` brings the tunnel up with the real `VPNManager` (ss-local, the front on its own thread, ss-server on 127.0.0.1:17943) and runs an origin server on loopback: one thread with epoll, one response per connection. The clients are one thread with epoll too, so that neither side of the measure crowds the front'\''s thread off the two cores with threads of its own.\n'
  printf -- '- Straight SOCKS5 is a client that waits for each SOCKS5 reply, as curl does; through the front, an absolute-URI GET, and a CONNECT followed by the GET once the 200 has come. Every response'\''s length is checked.\n'
  printf -- '- One large transfer: from the start of the connect to the last byte of a %s MiB response. CPU: utime+stime of the front'\''s thread (`http-front`) and of ss-local, from `/proc`, per GiB relayed.\n' "$front_mib"
  printf -- '- Time to first byte: from the start of the connect to the first byte of the response to a small request (a %s-byte body); "added" is the difference of the medians.\n' 64
  printf -- '- At once: %s clients connect together and each fetches a %s KiB response; the figure is the time until the last one has all of it.\n' \
    "$front_parallel" "$front_object_kib"
}

# Puts this run's front section in place of the one in FILE (or after its end).
replace_front_section() {
  local file=$1 section=$2 rewritten="$VX_DIR/benchmarks.rewritten"
  if grep -qx '## HTTP proxy front' "$file"; then
    awk -v section="$section" '
      $0 == "## HTTP proxy front" { while ((getline line < section) > 0) print line; skipping = 1; next }
      skipping && /^## / { skipping = 0; print ""; }
      !skipping { print }' "$file" >"$rewritten"
  else
    { cat "$file"; printf '\n'; cat "$section"; } >"$rewritten"
  fi
  cp "$rewritten" "$file"
}

# ---------------------------------------------------------------------------------------------
# The table

machine_header() {
  local cpu
  cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
  printf '# Benchmarks\n\n'
  printf 'Written by `scripts/bench%s` on %s. Not part of the test suite; figures move with the machine.\n\n' \
    "$([ "$mode" = quick ] && echo ' --quick')" "$(date -u '+%Y-%m-%d %H:%M UTC')"
  printf -- '- Machine: %s cores (`nproc`), %s, Linux %s\n' "$(nproc)" "${cpu:-unknown CPU}" "$(uname -r)"
  printf -- '- Qt %s, shadowsocks-libev %s, hyperfine %s\n' "$(dpkg-query -W -f='${Version}' libqt5core5a)" \
    "$(dpkg-query -W -f='${Version}' shadowsocks-libev)" "$(hyperfine --version | cut -d' ' -f2)"
  printf -- '- Load average (1, 5, 15 min): %s before, %s after\n' "$load_before" "$(cut -d' ' -f1-3 /proc/loadavg)"
  printf -- '- Runs: start-up %s per program and variant (+1 warm-up each, interleaved), clicks %s connect/disconnect cycles in %s rounds, each round after its own baselines (%s bare ss-local starts, %s runs of each gsettings command), ' \
    "$startup_runs" "$click_cycles" "$click_rounds" "$round_listens" "$round_timings"
  printf 'watchdog %s batches of %s ticks, shutdown %s, idle CPU %s s\n' "$tick_batches" "$tick_batch_size" \
    "$shutdown_runs" "$cpu_seconds"
  printf -- '- Figures: median (min–max, n = number of runs); a baseline, where there is one, is from the same run\n\n'
}

# step KEY: the median of a step, 0 when the log did not show it (the program's log lines changed;
# its time then counts in the step before).
step() {
  if [ -s "$values/$1" ]; then median_of "$1"; else echo 0; fi
}

# ms KEY: a step's median in ms, one decimal.
ms() { printf "%.1f" "$(step "$1")"; }

# The row's "where the time goes": the measured steps, medians of the same run.
connect_steps() {
  printf 'proxy switch %s ms (proxy marker and %s × gsettings set, %.1f ms each; the set-up was read during the wait); ss-local start %s ms; wait past 3 s %s ms; rest %s ms' \
    "$(ms connect.proxy)" "$connect_set" "$(calc "$(step connect.proxy) / $connect_set")" "$(ms connect.spawn)" \
    "$(calc "$(step connect.wait) - 3000" | xargs printf '%.1f')" \
    "$(calc "$(step connect.pre) + $(step connect.probe) + $(step connect.marker) + $(step connect.ui) + $(step connect.post)" | xargs printf '%.1f')"
}

# The overhead row's: each of the connect's steps beyond what its baselines account for.
own_steps() {
  local on_cost=$1
  printf 'click to ss-local'\''s start (status text, one paint) %s ms; ss-local start against the bare one to listening %s ms; wait past 3 s %s ms; probe %s ms; probe to the proxy switch (the HTTP front starts) %s ms; proxy switch beyond the gsettings runs alone (the proxy marker with fsync, the runs'\'' cost inside the program) %s ms; window and notification %s ms' \
    "$(ms connect.pre)" "$(calc "$(step connect.spawn) - $(median_of listen_ms)" | xargs printf '%+.1f')" \
    "$(calc "$(step connect.wait) - 3000" | xargs printf '%.1f')" "$(ms connect.probe)" "$(ms connect.marker)" \
    "$(calc "$(step connect.proxy) - $on_cost" | xargs printf '%+.1f')" \
    "$(calc "$(step connect.ui) + $(step connect.post)" | xargs printf '%.1f')"
}

disconnect_steps() {
  printf 'proxy switch %s ms (%s × list-recursively + %s × set + %s × get, %.1f ms each); ss-local stop %s ms; rest %s ms' \
    "$(ms disconnect.proxy)" "$disconnect_list" "$disconnect_set" "$disconnect_get" \
    "$(calc "$(step disconnect.proxy) / ($disconnect_list + $disconnect_set + $disconnect_get)")" "$(ms disconnect.stop)" \
    "$(calc "$(step disconnect.pre) + $(step disconnect.marker) + $(step disconnect.ui)" | xargs printf '%.1f')"
}

startup_steps() {
  printf "the program turns off Qt's GLX set-up, which it never uses; the bare floor pays it (%.0f ms on Xvfb's software Mesa)" \
    "$(calc "$(median_of floor.startup_ms) - $(median_of floor_nogl.startup_ms)")"
}

# What the program does that the floor does not, like for like (both without GLX).
startup_like_for_like_steps() {
  printf "%.0f ms more than the floor: text (fontconfig and FreeType load at the first label; the floor draws no text), the settings and application directory, the single-instance lock and socket, ss-config.json (fsync), the embedded icon decoded" \
    "$(calc "$(median_of program.startup_ms) - $(median_of floor_nogl.startup_ms)")"
}

shutdown_steps() {
  printf 'signal handled %s ms; proxy switch %s ms; ss-local stop %s ms; Qt teardown and exit %s ms' \
    "$(ms shutdown.signal)" "$(ms shutdown.proxy)" "$(ms shutdown.stop)" "$(ms shutdown.teardown)"
}

table() {
  local key
  for key in floor.startup_ms program.startup_ms floor_nogl.startup_ms floor.maxrss_kib program.maxrss_kib floor_nogl.maxrss_kib listen_ms gsettings_set_ms \
    gsettings_get_ms gsettings_list_ms connect_ms disconnect_ms exit_ms tick_us probe_us cpu_pct cpu_window_pct cpu_ns_pct tunnel_cpu_pct; do
    [ -s "$values/$key" ] || vx_fail "no figure was recorded for $key: the table would be incomplete"
  done
  local floor_ms prog_ms floor_rss prog_rss connect_over disconnect shutdown cpu
  floor_ms=$(median_of floor.startup_ms) prog_ms=$(median_of program.startup_ms)
  floor_rss=$(median_of floor.maxrss_kib 0.0009765625) prog_rss=$(median_of program.maxrss_kib 0.0009765625)
  local floor_nogl_ms floor_nogl_rss
  floor_nogl_ms=$(median_of floor_nogl.startup_ms) floor_nogl_rss=$(median_of floor_nogl.maxrss_kib 0.0009765625)
  connect_over=$(median_of connect_ms 1 -3000)
  disconnect=$(median_of disconnect_ms) shutdown=$(median_of exit_ms) cpu=$(median_of cpu_pct)
  local set_ms get_ms list_ms on_cost off_cost own_cost
  set_ms=$(median_of gsettings_set_ms) get_ms=$(median_of gsettings_get_ms) list_ms=$(median_of gsettings_list_ms)
  # The connect's read (list-recursively) runs within the fixed 3 s wait: it costs the click nothing.
  on_cost=$(calc "$connect_set * $set_ms + $connect_get * $get_ms")
  off_cost=$(calc "$disconnect_set * $set_ms + $disconnect_get * $get_ms + $disconnect_list * $list_ms")
  own_cost=$(calc "$connect_over - $on_cost - $(median_of listen_ms)")

  printf '| Measure | Vexmora VPN | Baseline (same run) | Target | Result | Where the time goes |\n'
  printf '|---|---|---|---|---|---|\n'
  printf '| Start-up to window shown with the tray icon set | %s | floor: %s | ≤ 1.2 × floor | %s (%.2f ×) | %s |\n' \
    "$(figure program.startup_ms 0 ms)" "$(figure floor.startup_ms 0 ms)" \
    "$(verdict "$prog_ms" "$(calc "$floor_ms * 1.2")")" "$(calc "$prog_ms / $floor_ms")" "$(startup_steps)"
  printf '| Start-up, like for like (the floor also without GLX) | %s | floor without GLX: %s | ≤ 1.2 × floor | %s (%.2f ×) | %s |\n' \
    "$(figure program.startup_ms 0 ms)" "$(figure floor_nogl.startup_ms 0 ms)" \
    "$(verdict "$prog_ms" "$(calc "$floor_nogl_ms * 1.2")")" "$(calc "$prog_ms / $floor_nogl_ms")" "$(startup_like_for_like_steps)"
  printf '| Peak memory (max RSS) | %s | floor: %s | ≤ floor + 10 MiB | %s (%+.1f MiB) | Mesa is never loaded (GLX off) |\n' \
    "$(figure program.maxrss_kib 1 MiB 0.0009765625)" "$(figure floor.maxrss_kib 1 MiB 0.0009765625)" \
    "$(verdict "$prog_rss" "$(calc "$floor_rss + 10")")" "$(calc "$prog_rss - $floor_rss")"
  printf '| Peak memory, like for like (the floor also without GLX) | %s | floor without GLX: %s | ≤ floor + 10 MiB | %s (%+.1f MiB) | not broken down |\n' \
    "$(figure program.maxrss_kib 1 MiB 0.0009765625)" "$(figure floor_nogl.maxrss_kib 1 MiB 0.0009765625)" \
    "$(verdict "$prog_rss" "$(calc "$floor_nogl_rss + 10")")" "$(calc "$prog_rss - $floor_nogl_rss")"
  printf '| Click-to-connected beyond the fixed 3 s wait | %s | bare ss-local to listening: %s; %s × `gsettings set` alone ≈ %.1f ms | < 50 ms | %s | %s |\n' \
    "$(figure connect_ms 1 ms 1 -3000)" "$(figure listen_ms 1 ms)" "$connect_set" "$on_cost" \
    "$(verdict "$connect_over" 50)" "$(connect_steps)"
  printf '| Connect'\''s own overhead: click-to-connected beyond the 3 s wait, the gsettings runs (as timed alone) and the bare ss-local start | %.1f ms | the same run'\''s figures above | < 10 ms | %s | %s |\n' \
    "$own_cost" "$(verdict "$own_cost" 10)" "$(own_steps "$on_cost")"
  printf '| Disconnect, proxy switch included | %s | %s × `gsettings list-recursively` + %s × `set` + %s × `get` alone ≈ %.1f ms (list %s, set %s, get %s) | < 150 ms | %s | %s |\n' \
    "$(figure disconnect_ms 1 ms)" "$disconnect_list" "$disconnect_set" "$disconnect_get" "$off_cost" \
    "$(figure gsettings_list_ms 1 ms)" "$(figure gsettings_set_ms 1 ms)" "$(figure gsettings_get_ms 1 ms)" "$(verdict "$disconnect" 150)" "$(disconnect_steps)"
  printf '| Shutdown on SIGTERM while connected (kill to exit) | %s | the in-process disconnect above: %.1f ms | < 150 ms | %s | %s |\n' \
    "$(figure exit_ms 1 ms)" "$disconnect" "$(verdict "$shutdown" 150)" "$(shutdown_steps)"
  printf '| Watchdog tick while healthy (`update_status`) | %s | the probe alone (`is_connected` + `_test_connection`): %s | — | — | a loopback TCP connect to ss-local |\n' \
    "$(figure tick_us 1 µs)" "$(figure probe_us 1 µs)"
  printf '| CPU while connected and idle (%s s) | %.3f %% (%s s slices: %s); scheduler count %.4f %% | ss-local (for information): %.3f %% | < 0.1 %% | %s | — |\n' \
    "$cpu_seconds" "$cpu" "$(calc "$cpu_seconds / $cpu_windows" | xargs printf '%.3g')" \
    "$(figure cpu_window_pct 3 % | sed 's/^[^(]*(//; s/, n=.*//') %" "$(median_of cpu_ns_pct)" \
    "$(median_of tunnel_cpu_pct)" "$(verdict "$(awk -v a="$cpu" -v b="$(median_of cpu_ns_pct)" 'BEGIN { print (a > b ? a : b) }')" 0.1)"
}

phase_line() {
  local key=$1 what=$2
  [ -s "$values/$key" ] || return 0
  printf -- '  - %s: %s\n' "$what" "$(figure "$key" 2 ms)"
}

notes() {
  local width height
  width=$(sed -n 's/.*WINDOW_WIDTH = \([0-9]*\).*/\1/p' "$root/src/config/config.h")
  height=$(sed -n 's/.*WINDOW_HEIGHT = \([0-9]*\).*/\1/p' "$root/src/config/config.h")
  printf '\n## How measured\n\n'
  printf -- '- **Start-up, peak memory**: `bench/startup.cpp` forks and execs the program on Xvfb with openbox and trayer (as the end-to-end tests run it), follows X events and polls every 1 ms until a top-level window with the program'\''s `_NET_WM_PID` is viewable and a window of that PID is embedded (viewable, at least 8×8) in trayer'\''s panel; the time from fork to that moment is the start-up. Then SIGTERM, and `wait4()` gives `ru_maxrss`. The floor is `bench/floor.cpp`: a bare Qt 5 Widgets `QMainWindow` of %s×%s with a `QSystemTrayIcon`, observed the same way. Runs alternate: the floor, the program, and the floor again with `QT_XCB_GL_INTEGRATION=none`, the setting the program makes for itself (it never draws with OpenGL), so that the floor is seen both as a bare Qt program and like for like.\n' \
    "$width" "$height"
  printf -- '- **Click-to-connected, disconnect**: `bench/clicks.cpp` builds the real `MainWindow` (offscreen platform) from `vexmora_core` and clicks its button (`QTest::mousePress`, then `mouseRelease`), timing from the release, when a click acts (the button'\''s pressed look is painted while it is held), until the window shows "✓ Connected" (resp. "Disconnected") and the manager agrees (the click handler blocks until then). Real ss-local, real ss-server on 127.0.0.1:17943, real gsettings on a dconf store (on the run'\''s own session bus). Each connect is checked by sending a token through the SOCKS5 port to an echo server and reading the proxy settings back; each disconnect by reading them back as off with ss-local gone. Overhead = total − 3000 ms. The steps come from the times the program'\''s own log lines arrive on its standard output. The gsettings counts come from an strace (execve) of one connect and one disconnect; one `gsettings set`, `get` and `list-recursively` alone are timed with hyperfine (3 warm-up runs first). The machine'\''s speed drifts by a third over minutes (a `gsettings set` alone took from 10 to 16 ms on different runs of the same day), so the cycles run in rounds, each right after its own baselines: the bare ss-local and the gsettings runs are timed in the same minutes as the clicks set against them.\n'
  printf -- '- **Shutdown**: the real binary on the private desktop, connected with a real click (xdotool) and checked by fetching a page through the tunnel; `bench/proc.cpp` sends SIGTERM through a pidfd and waits on it for the exit, reading the program'\''s log every 1 ms for the steps. Each run is checked: exit status 0, proxy off, ss-local stopped by the program.\n'
  printf -- '- **Watchdog tick**: in the click benchmark while connected, `MainWindow::update_status()` called in batches of %s; the figure is the mean per call of each batch (median and spread over the batches). Checked: no reconnect, same ss-local, no log line.\n' \
    "$tick_batch_size"
  printf -- '- **Idle CPU**: utime+stime from `/proc/<pid>/stat` of the real program, connected and left alone (from 11 s after the connect, when the notification balloon is gone), before and after %s s, as a percentage of one core. Ticks are sampled (%s/s, so one tick over the interval is %.3f %%); the scheduler'\''s exact count (`/proc/<pid>/task/*/schedstat`) is given beside it, and the target counts as met only when both are under it. The slices show the spread within the interval.\n' \
    "$cpu_seconds" "$(getconf CLK_TCK)" "$cpu_resolution"

  printf '\n## What holds the connect back\n\n'
  printf 'The proxy switch is %s runs of `gsettings set`, one after another, each waited for: each is a whole program start (exec, GIO modules, a settings write with fsync) of about %.1f ms alone, %.1f ms for the three, against the 50 ms budget. The program spawns them without fork() (posix_spawn): inside it they took %.1f ms each in this run. Reading the user'\''s proxy set-up first (one `gsettings list-recursively`, which the switch-off needs to put it back) and starting the HTTP front'\''s thread happen within the fixed 3 s wait for ss-local, which ends on its deadline to the microsecond, so they add nothing to the click. What remains is its own: starting ss-local (fork and exec, which the parent-death signal it sets needs), the probe'\''s SOCKS5 greeting, the front'\''s listen, the proxy marker (written and made durable before the first setting changes, so that a crash can be repaired), one paint. Going under 50 ms would take writing the keys in-process through GIO instead of running the `gsettings` tool, which the program is meant to run; that is not done.\n' \
    "$connect_set" "$(median_of gsettings_set_ms)" "$(calc "$connect_set * $(median_of gsettings_set_ms)")" \
    "$(calc "$(step connect.proxy) / $connect_set")"

  printf '\n## Steps (median, min–max)\n\n'
  printf -- '- Start-up of the program (GLX off, as it runs), by its log lines:\n'
  phase_line startup.exec "exec, loading the libraries, settings and application directory"
  phase_line startup.init "QApplication (X connection), the manager, the first widgets"
  phase_line startup.window "the rest of the window, the tray icon, show()"
  phase_line startup.shown "until the window is viewable and the icon embedded"
  printf -- '- Connect, by the program'\''s log lines:\n'
  phase_line connect.pre "click to ss-local's start (status text, one paint)"
  phase_line connect.spawn "starting ss-local (fork/exec, waitForStarted)"
  phase_line connect.wait "the fixed wait"
  phase_line connect.probe "the port probe"
  phase_line connect.marker "from the probe to the proxy switch"
  phase_line connect.proxy "the proxy switch (the proxy marker with fsync, $connect_set × gsettings set)"
  phase_line connect.ui "status, button, notification"
  phase_line connect.post "until the window shows it"
  printf -- '- Disconnect:\n'
  phase_line disconnect.pre "click to the proxy switch"
  phase_line disconnect.proxy "the proxy switch ($disconnect_list × list-recursively, $disconnect_set × gsettings set, $disconnect_get × get)"
  phase_line disconnect.marker "removing the marker"
  phase_line disconnect.stop "stopping ss-local (SIGTERM, wait)"
  phase_line disconnect.ui "status, button, notification"
  printf -- '- Shutdown (real binary):\n'
  phase_line shutdown.signal "SIGTERM to its handler"
  phase_line shutdown.proxy "the proxy switch"
  phase_line shutdown.stop "stopping ss-local"
  phase_line shutdown.teardown "Qt teardown and exit"
}

# ---------------------------------------------------------------------------------------------

vx_step "Benchmarks ($mode) in $VX_DIR; load average $load_before"
vx_require_free_ports "$VX_SOCKS_PORT" "$VX_TUNNEL_PORT"
if [ "$mode" = front ]; then
  vx_start_tunnel_server "$VEXMORA_VPN_PASSWORD" >/dev/null
  measure_front
  front_section >"$VX_DIR/front.md"
  replace_front_section "$output" "$VX_DIR/front.md"
  vx_step "Written to the HTTP proxy front section of $output"
  printf '\n'
  cat "$VX_DIR/front.md"
  exit 0
fi
vx_start_desktop >/dev/null
vx_start_tunnel_server "$VEXMORA_VPN_PASSWORD" >/dev/null
measure_startup
measure_clicks
count_gsettings
measure_shutdown
measure_front

report="$VX_DIR/benchmarks.md"
{
  machine_header
  table
  notes
  printf '\n'
  front_section
} >"$report"
cp "$report" "$output"
vx_step "Written to $output"
printf '\n'
table
