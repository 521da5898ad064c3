# Pieces the end-to-end scripts share; sourced. The script starts with
# e2e_begin, which sets $e2e_name (its name in messages), $work (a folder of
# its own), $artifacts, $timings (a file), $script_start, the array
# started_pids, $stage, $program_log, $run and $field_in_fd, and installs
# cleanup as the EXIT trap; the script may list more logs to show on a
# failure in the array failure_logs.

now_ms() { date +%s%3N; }

# Prints "<stage>: <ms> ms" and keeps it in the timings file.
timing() {
  printf '  %-46s %6s ms\n' "$1" "$2" | tee -a "$timings"
}

# Whether the child runs (an ended child not yet waited for does not).
alive() {
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

# SIGTERM, then SIGKILL after 5 s; only this script's own children.
stop_pid() {
  local pid=$1
  alive "$pid" || { wait "$pid" 2>/dev/null || true; return 0; }
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do
    alive "$pid" || { wait "$pid" 2>/dev/null || true; return 0; }
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# wait_until SECONDS DESCRIPTION COMMAND...: runs COMMAND every 50 ms until
# it succeeds; fails the stage after SECONDS.
wait_until() {
  local seconds=$1 what=$2
  shift 2
  local deadline=$(($(now_ms) + seconds * 1000))
  until "$@"; do
    [ "$(now_ms)" -lt "$deadline" ] || fail "no $what within ${seconds} s"
    sleep 0.05
  done
}

# start NAME COMMAND...: starts it in the background, output to NAME.out.
start() {
  local name=$1
  shift
  "$@" >"$work/$name.out" 2>&1 &
  started_pids+=($!)
}

# A PulseAudio server of the script's own with a null sink whose monitor is
# the default source; exports PULSE_SERVER and ALSA_CONFIG_PATH.
start_sound_server() {
  local pulse="$work/pulse"
  mkdir -p "$pulse/run" "$pulse/home" "$pulse/state"
  cat >"$pulse/default.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$pulse/native
load-module module-null-sink sink_name=tiloma_e2e rate=48000
set-default-sink tiloma_e2e
set-default-source tiloma_e2e.monitor
PA
  printf 'pcm.!default { type pulse }\nctl.!default { type pulse }\n' >"$pulse/asoundrc"
  HOME="$pulse/home" XDG_RUNTIME_DIR="$pulse/run" PULSE_RUNTIME_PATH="$pulse/run/pulse" PULSE_STATE_PATH="$pulse/state" \
    pulseaudio -n -F "$pulse/default.pa" --daemonize=no --exit-idle-time=-1 --use-pid-file=no --system=no \
    --disallow-exit --log-target=stderr >"$work/pulseaudio.log" 2>&1 &
  started_pids+=($!)
  wait_until 15 "PulseAudio socket" test -S "$pulse/native"
  export PULSE_SERVER="unix:$pulse/native"
  export ALSA_CONFIG_PATH="/usr/share/alsa/alsa.conf:$pulse/asoundrc"
  # Something always plays, as on a desktop: the sink then renders (and its
  # monitor delivers) in small blocks instead of 2 s ones.
  start silence pacat --playback --raw --latency-msec=10 /dev/zero
}

# A session bus of the script's own; exports DBUS_SESSION_BUS_ADDRESS.
start_session_bus() {
  dbus-daemon --session --nofork --print-address=6 6>"$work/bus" >"$work/dbus.log" 2>&1 &
  started_pids+=($!)
  wait_until 30 "session bus address" grep -q '^unix:' "$work/bus"
  export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus")
}

# bridge_invoke BRIDGE_JSON COMMAND JSON: the command's JSON answer over the
# loopback bridge (as the main window), or a failure.
bridge_invoke() {
  python3 - "$1" "$2" "$3" <<'PY'
import http.client, json, sys
info = json.load(open(sys.argv[1]))
c = http.client.HTTPConnection("127.0.0.1", info["port"], timeout=20)
c.request("POST", "/invoke/" + sys.argv[2], body=sys.argv[3].encode(), headers={
    "Authorization": "Bearer " + info["token"], "X-Tiloma-Window": "main",
    "Content-Type": "application/json", "Host": "127.0.0.1:%d" % info["port"]})
r = c.getresponse()
body = r.read().decode()
print(body)
sys.exit(0 if r.status == 200 else 1)
PY
}

# The logs of every run into the artifacts.
keep_logs() {
  local name
  for name in "$work"/*.log "$work"/*.out "$work"/*.stderr "$work"/*.stdout "$work"/*.events; do
    if [ -f "$name" ]; then cp "$name" "$artifacts/"; fi
  done
  for name in "$work"/home-*; do
    local log="$name/.config/tiloma/User Data/logs/tiloma.log"
    if [ -f "$log" ]; then cp "$log" "$artifacts/tiloma-${name##*/home-}.log"; fi
  done
}

# The EXIT trap: stops what the script started (last first), keeps the logs.
cleanup() {
  local status=$?
  trap - EXIT
  [ -n "$field_in_fd" ] && exec {field_in_fd}>&- 2>/dev/null || true
  local i
  for ((i = ${#started_pids[@]} - 1; i >= 0; i--)); do stop_pid "${started_pids[i]}"; done
  keep_logs
  rm -rf "$work"
  printf '%s: whole run %s ms (%s)\n' "$e2e_name" "$(($(now_ms) - script_start))" \
    "$([ $status -eq 0 ] && echo passed || echo failed)" | tee -a "$timings"
  exit $status
}

# e2e_begin NAME WORK_PREFIX VARIABLE...: the script's name in messages,
# each VARIABLE a built program, the artifacts folder emptied, a short
# work folder (Unix socket paths have room for 107 bytes), the run's state
# and the clean-up as the EXIT trap.
e2e_begin() {
  e2e_name=$1
  local prefix=$2 variable
  shift 2
  for variable in "$@"; do
    if [ -z "${!variable:-}" ] || [ ! -x "${!variable}" ]; then
      echo "$e2e_name: $variable must name a built program" >&2
      exit 2
    fi
  done
  artifacts=${TILOMA_E2E_ARTIFACTS:-$PWD/$e2e_name-artifacts}
  rm -rf "$artifacts"
  mkdir -p "$artifacts"
  work=$(mktemp -d "/tmp/$prefix-XXXXXX")
  timings="$artifacts/timings.txt"
  : >"$timings"
  stage="set-up"
  started_pids=()
  failure_logs=()
  field_in_fd=""
  # The run on hand: its name, program, log and text field.
  run=""
  program_pid=""
  program_log=""
  field_pid=""
  script_start=$(now_ms)
  trap cleanup EXIT
  trap 'exit 130' INT TERM
}

# fail MESSAGE: names the stage, shows the last lines of the logs, ends.
fail() {
  echo "$e2e_name: FAILED in stage '$stage': $*" >&2
  local log
  for log in "$program_log" "$work/$run.stderr" "${failure_logs[@]}"; do
    [ -n "${log:-}" ] && [ -f "$log" ] && { echo "--- last lines of $log" >&2; tail -n 40 "$log" >&2; }
  done
  exit 1
}

# --- the program under test ---------------------------------------------------
# $runtime, $program_log, $history_db, $program_pid are its run's.

runtime=""

# invoke COMMAND JSON: the command's JSON answer over the loopback bridge
# (as the main window), or a failure.
invoke() { bridge_invoke "$runtime/tiloma/bridge.json" "$1" "$2"; }

events_file() { echo "$work/$run.events"; }

# The first event NAME at or after line FROM of the events file: its time.
event_time() {
  awk -v from="$2" -v name="$1" 'NR >= from && $2 == name { print $1; exit }' "$(events_file)"
}
has_event() { [ -n "$(event_time "$1" "$2")" ]; }
event_mark() { echo $(($(wc -l <"$(events_file)") + 1)); }
finals_from() { [ "$(awk -v from="$1" 'NR >= from && $2 == "streaming-final-update"' "$(events_file)" | wc -l)" -ge "$2" ]; }

log_mark() { echo $(($( [ -f "$program_log" ] && wc -l <"$program_log" || echo 0) + 1)); }
log_has() { [ -f "$program_log" ] && tail -n +"$1" "$program_log" | grep -qF -- "$2"; }

model_loaded() { [ "$(invoke is_model_loaded '{"modelId":"sensevoice-small-Q8_0"}' 2>/dev/null)" = "true" ]; }
record_count() { sqlite3 "$history_db" "SELECT COUNT(*) FROM history" 2>/dev/null || echo 0; }
records_above() { [ "$(record_count)" -gt "$1" ]; }

# The program's correction log (events of the in-place and review paths).
correction_log() { find "$work/home-$run/.local/share" -name tiloma-events.jsonl 2>/dev/null | head -n 1; }
correction_log_has() {
  local log
  log=$(correction_log)
  [ -n "$log" ] && grep -qF -- "$1" "$log"
}

# launch_program [CONFIG_ARGS...]: a fresh HOME for $run with the planted
# model ($work/planted.gguf) and the settings, the program started with
# the array program_env for env (its -u options first), its bridge and the
# event reader.
launch_program() {
  local home="$work/home-$run"
  local user_data="$home/.config/tiloma/User Data"
  runtime="$work/run-$run"
  mkdir -p "$user_data/models" "$runtime"
  chmod 700 "$runtime"
  cp "$work/planted.gguf" "$user_data/models/sensevoice-small-Q8_0.gguf"
  "$TILOMA_PLANTED_FIXTURE" config "$user_data/config.json" sensevoice-small Q8_0 "$@" || fail "no config.json"
  program_log="$user_data/logs/tiloma.log"
  history_db="$user_data/history.db"

  program_t0=$(now_ms)
  (
    cd "$work"
    exec env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME -u XDG_STATE_HOME "${program_env[@]}" \
      HOME="$home" XDG_RUNTIME_DIR="$runtime" TILOMA_LOG=info NO_AT_BRIDGE=1 \
      WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 WEBKIT_DISABLE_DMABUF_RENDERER=1 \
      WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1 \
      "$TILOMA_PROGRAM" --bridge-port 0 >"$work/$run.stdout" 2>"$work/$run.stderr"
  ) &
  program_pid=$!
  started_pids+=("$program_pid")
  wait_until 60 "bridge.json" test -s "$runtime/tiloma/bridge.json"
  python3 "$here/events.py" "$runtime/tiloma/bridge.json" "$(events_file)" 2>"$work/$run-events.stderr" &
  started_pids+=($!)
  wait_until 60 "event stream" test -s "$(events_file)"
  timing "$run: start -> bridge and event stream" $(($(now_ms) - program_t0))
}

# launch_field GDK_BACKEND COMMAND...: the text field program, fed through
# a FIFO it reads until the script closes it ($field_in_fd); its output in
# $field_out. It comes last, so that it has the focus.
launch_field() {
  local backend=$1
  shift
  local fifo="$work/$run-field.in"
  mkfifo "$fifo"
  exec {field_in_fd}<>"$fifo"
  field_out="$work/$run-field.out"
  # The field ends when its input closes: it must not hold the writing end.
  GDK_BACKEND=$backend NO_AT_BRIDGE=1 "$@" <"$fifo" >"$field_out" 2>"$work/$run-field.stderr" {field_in_fd}>&- &
  field_pid=$!
  started_pids+=("$field_pid")
  wait_until 20 "focused text field" grep -q '^ready$' "$field_out"
}

# quit_program: the field ends with its input, the program with SIGTERM,
# within 30 s and with status 0.
quit_program() {
  exec {field_in_fd}>&-
  field_in_fd=""
  wait_until 10 "text field ending with its input" eval '! alive "$field_pid"'

  kill -TERM "$program_pid"
  local t0 status=0
  t0=$(now_ms)
  local deadline=$((t0 + 30000))
  while alive "$program_pid"; do
    [ "$(now_ms)" -lt "$deadline" ] || fail "the program did not end within 30 s of SIGTERM"
    sleep 0.1
  done
  wait "$program_pid" || status=$?
  [ "$status" -eq 0 ] || fail "the program ended with status $status"
  timing "$run: SIGTERM -> exit 0" $(($(now_ms) - t0))
}
