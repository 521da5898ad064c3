# The pieces of a dictation run on a desktop of its own, as
# tests/e2e/dictation.sh runs it, for bench/road_bench.sh: Xvfb + openbox + a
# session bus, PulseAudio with a null sink whose monitor is the default
# source, the planted model and WAV, the program in a temporary HOME with
# its loopback bridge and event reader, a text field in front, and one
# dictation of the planted WAV from the Right Alt key to the pasted text.
# Every wait is bounded and names its stage when it runs out; every process
# started here is stopped by its id.
#
# session_begin NAME ARTIFACTS sets it up; the caller then runs
# desktop_up, sound_up and write_fixtures, then per program run
# prepare_home (a fresh HOME), launch_program, await_program, start_field,
# dictate and stop_program.

session_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../tests/e2e" && pwd)
# The helpers the end-to-end scripts share (timing, waits, children, events,
# the program log and the history); the definitions below that differ
# replace theirs.
source "$session_dir/common.sh"

# require_programs VARIABLE...: each must name a built program.
require_programs() {
  local variable
  for variable in "$@"; do
    if [ -z "${!variable:-}" ] || [ ! -x "${!variable}" ]; then
      echo "$session_name: $variable must name a built program" >&2
      exit 2
    fi
  done
}

# Milliseconds since the epoch, without a child process.
now_ms() {
  local now=${EPOCHREALTIME/./}
  echo $((now / 1000))
}

# session_begin NAME ARTIFACTS: the artifacts folder (emptied), a short work
# folder (Unix socket paths have room for 107 bytes), timings.txt and the
# traps that stop everything on exit.
session_begin() {
  session_name=$1
  artifacts=$2
  rm -rf "$artifacts"
  mkdir -p "$artifacts"
  work=$(mktemp -d "/tmp/tiloma-$session_name-XXXXXX")
  timings="$artifacts/timings.txt"
  : >"$timings"
  script_start=$(now_ms)
  stage="set-up"
  started_pids=()
  field_in_fd=""
  # The run on hand: its name, program, log and text field.
  run=""
  program_pid=""
  program_log=""
  field_pid=""
  runtime=""
  # The text field program of the next run, with its arguments.
  field_command=("$TILOMA_TEXT_FIELD" TextField ctrl-v)
  # 1: the field's lines are also written with their arrival times to
  # "$field_out.stamps" as "<ms> <line>".
  field_stamped=0
  trap cleanup EXIT
  trap 'exit 130' INT TERM
}

keep_logs() {
  local name
  for name in "$work"/*.log "$work"/*.out "$work"/*.stderr "$work"/*.stdout "$work"/*.events "$work"/*.stamps; do
    if [ -f "$name" ]; then cp "$name" "$artifacts/"; fi
  done
  for name in "$work"/home-*; do
    local log="$name/.config/tiloma/User Data/logs/tiloma.log"
    if [ -f "$log" ]; then cp "$log" "$artifacts/tiloma-${name##*/home-}.log"; fi
  done
}

cleanup() {
  local status=$?
  trap - EXIT
  [ -n "$field_in_fd" ] && exec {field_in_fd}>&- 2>/dev/null || true
  local i
  for ((i = ${#started_pids[@]} - 1; i >= 0; i--)); do stop_pid "${started_pids[i]}"; done
  keep_logs
  rm -rf "$work"
  printf '%s: whole run %s ms (%s)\n' "$session_name" "$(($(now_ms) - script_start))" \
    "$([ $status -eq 0 ] && echo passed || echo failed)" | tee -a "$timings"
  exit $status
}

fail() {
  echo "$session_name: FAILED in stage '$stage': $*" >&2
  local log
  for log in "$program_log" "$work/$run.stderr"; do
    [ -n "${log:-}" ] && [ -f "$log" ] && { echo "--- last lines of $log" >&2; tail -n 40 "$log" >&2; }
  done
  exit 1
}

# --- the desktop -----------------------------------------------------------

desktop_up() {
  stage="desktop"
  local t
  t=$(now_ms)
  Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp -noreset 5>"$work/display" >"$work/xvfb.log" 2>&1 &
  started_pids+=($!)
  wait_until 30 "display number from Xvfb" grep -q '^[0-9]' "$work/display"
  export DISPLAY=":$(head -n1 "$work/display")"
  start openbox openbox --sm-disable
  dbus-daemon --session --nofork --print-address=6 6>"$work/bus" >"$work/dbus.log" 2>&1 &
  started_pids+=($!)
  wait_until 30 "session bus address" grep -q '^unix:' "$work/bus"
  export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus")
  # openbox takes the screen before any window maps (the field checks that it
  # became the active window).
  sleep 0.3
  # The Right Alt key by its XKB name, as the key-hook finds it. xdotool sends
  # a modifier's keysym with the modifier's first key (Left Alt) held too,
  # which is another chord; its key code alone is the real key.
  right_alt=$(xkbcomp "$DISPLAY" - 2>/dev/null | sed -n 's/^ *<RALT> = \([0-9][0-9]*\);.*/\1/p')
  [ -n "$right_alt" ] || fail "no <RALT> key in the display's keymap"
  timing "desktop up (Xvfb, openbox, bus)" $(($(now_ms) - t))
}

# --- sound: a null sink whose monitor is the default source -------------------

sound_up() {
  stage="sound"
  local t
  t=$(now_ms)
  pulse="$work/pulse"
  mkdir -p "$pulse/run" "$pulse/home" "$pulse/state"
  cat >"$pulse/default.pa" <<EOF
load-module module-native-protocol-unix auth-anonymous=1 socket=$pulse/native
load-module module-null-sink sink_name=tiloma_e2e rate=48000
set-default-sink tiloma_e2e
set-default-source tiloma_e2e.monitor
EOF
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
  timing "sound server up" $(($(now_ms) - t))
}

# --- fixtures ----------------------------------------------------------------

write_fixtures() {
  stage="fixtures"
  wav="$work/planted.wav"
  "$TILOMA_PLANTED_FIXTURE" wav "$wav" || fail "no WAV"
  "$TILOMA_PLANTED_FIXTURE" model "$work/planted.gguf" || fail "no model"
  expected_text="a b"
}

# --- helpers on a running program -------------------------------------------

# invoke COMMAND JSON: the command's JSON answer over the loopback bridge
# (as the main window), or a failure.
invoke() {
  python3 - "$runtime/tiloma/bridge.json" "$1" "$2" <<'EOF'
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
EOF
}

# The first event NAME at or after line FROM of the events file: its time.
event_time() {
  awk -v from="$2" -v name="$1" 'NR >= from && $2 == name { print $1; exit }' "$(events_file)" 2>/dev/null
}

listening() { [ "$(invoke 'plugin:keyhook|is_listening' '{}' 2>/dev/null)" = "true" ]; }
main_window_shown() { xdotool search --onlyvisible --name '^Tiloma$' >/dev/null 2>&1; }

# prepare_home NAME [LLM_BASE_URL LLM_MODEL]: a fresh HOME for run NAME with
# the model and the settings.
prepare_home() {
  run=$1
  shift
  stage="$run: home"
  local home="$work/home-$run"
  local user_data="$home/.config/tiloma/User Data"
  mkdir -p "$user_data/models"
  cp "$work/planted.gguf" "$user_data/models/sensevoice-small-Q8_0.gguf"
  "$TILOMA_PLANTED_FIXTURE" config "$user_data/config.json" sensevoice-small Q8_0 "$@" || fail "no config.json"
}

# launch_program NAME: starts the program in run NAME's HOME (as
# prepare_home left it, or as an earlier run of it left it) with its
# bridge; program_started holds the time of the spawn, program_log_from
# the first line of its log. program_console_filter, when set, is its
# TILOMA_LOG (default info).
launch_program() {
  run=$1
  stage="$run: start"
  local home="$work/home-$run"
  runtime="$work/run-$run"
  rm -rf "$runtime"
  mkdir -p "$runtime"
  chmod 700 "$runtime"
  program_log="$home/.config/tiloma/User Data/logs/tiloma.log"
  history_db="$home/.config/tiloma/User Data/history.db"
  program_log_from=$(log_mark)
  program_started=$(now_ms)
  (
    cd "$work"
    exec env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME -u XDG_STATE_HOME -u WAYLAND_DISPLAY \
      HOME="$home" XDG_RUNTIME_DIR="$runtime" TILOMA_LOG="${program_console_filter:-info}" GDK_BACKEND=x11 NO_AT_BRIDGE=1 \
      WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 WEBKIT_DISABLE_DMABUF_RENDERER=1 \
      WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1 \
      "$TILOMA_PROGRAM" --bridge-port 0 >>"$work/$run.stdout" 2>>"$work/$run.stderr"
  ) &
  program_pid=$!
  started_pids+=("$program_pid")
}

# await_program: the bridge, the event reader, the main page, the preloaded
# model, the main window and the key-hook of the launched program, each
# stage timed from the spawn.
await_program() {
  local t0=$program_started
  wait_until 60 "bridge.json" test -s "$runtime/tiloma/bridge.json"
  python3 "$session_dir/events.py" "$runtime/tiloma/bridge.json" "$(events_file)" 2>>"$work/$run-events.stderr" &
  started_pids+=($!)
  local from=1
  [ -f "$(events_file)" ] && from=$(event_mark)
  wait_until 60 "event stream" has_event stream-open "$from"
  timing "$run: start -> bridge and event stream" $(($(now_ms) - t0))

  # The start-up events may come before the stream opens: its stages are
  # read from the log and the commands.
  stage="$run: main page"
  wait_until 90 "app-ready from the main page" log_has "$program_log_from" "已发送 app-ready 事件"
  timing "$run: start -> main page ready" $(($(now_ms) - t0))
  stage="$run: preload"
  wait_until 90 "preloaded global model" model_loaded
  timing "$run: start -> global model loaded" $(($(now_ms) - t0))
  stage="$run: main window"
  wait_until 60 "visible main window" main_window_shown
  stage="$run: key-hook"
  wait_until 60 "key-hook listener" listening
  timing "$run: start -> main window and key-hook" $(($(now_ms) - t0))
}

# Copies each line of its input to FILE and, with its arrival time, to
# FILE.stamps as "<ms> <line>".
stamp_lines() {
  local line
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$1"
    printf '%s %s\n' "$(now_ms)" "$line" >>"$1.stamps"
  done
}

# start_field: the text field of field_command, in front with the focus.
start_field() {
  stage="$run: text field"
  field_out="$work/$run-field.out"
  : >"$field_out"
  local field_sink=$field_out
  # Started before the field's input opens, so that it does not hold it.
  if [ "$field_stamped" = 1 ]; then
    : >"$field_out.stamps"
    field_sink="$work/$run-field.pipe"
    rm -f "$field_sink"
    mkfifo "$field_sink"
    stamp_lines "$field_out" <"$field_sink" &
    started_pids+=($!)
  fi
  local fifo="$work/$run-field.in"
  rm -f "$fifo"
  mkfifo "$fifo"
  exec {field_in_fd}<>"$fifo"
  # The field ends when its input closes: it must not hold the writing end.
  GDK_BACKEND=x11 NO_AT_BRIDGE=1 "${field_command[@]}" <"$fifo" >>"$field_sink" 2>"$work/$run-field.stderr" {field_in_fd}>&- &
  field_pid=$!
  started_pids+=("$field_pid")
  wait_until 20 "focused text field" grep -q '^ready$' "$field_out"
}

stop_program() {
  stage="$run: quit"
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

# The pastes in the field: "paste N", the N bytes, a line feed.
pasted_count() { grep -c '^paste ' "$field_out" || true; }
last_paste() { awk '/^paste /{getline text; last = text} END {print last}' "$field_out"; }

# The newest history record as "content|raw_content".
last_record() { sqlite3 -separator '|' "$history_db" "SELECT content, COALESCE(raw_content, '') FROM history ORDER BY timestamp DESC LIMIT 1" 2>/dev/null; }
pastes_above() { [ "$(pasted_count)" -gt "$1" ]; }

# dictate NAME EXPECTED_TEXT EXPECTED_RAW: one dictation of the planted WAV.
# Leaves its times in t_press, t_started, t_stop and t_text, and the marks
# where it began in events_from, log_from and pastes_from.
dictate() {
  local name=$1 expected=$2 expected_raw=$3
  local records
  events_from=$(event_mark)
  log_from=$(log_mark)
  pastes_from=$(pasted_count)
  records=$(record_count)

  stage="$name: key press -> recording-started"
  t_press=$(now_ms)
  xdotool key "$right_alt"
  wait_until 20 "recording-started after the key press" has_event recording-started "$events_from"
  t_started=$(event_time recording-started "$events_from")
  timing "$name: key press -> recording-started" $((t_started - t_press))

  stage="$name: speech"
  local t_play
  t_play=$(now_ms)
  paplay "$wav" || fail "paplay failed"
  timing "$name: WAV played into the sink" $(($(now_ms) - t_play))
  wait_until 20 "streaming-partial-update" has_event streaming-partial-update "$events_from"
  timing "$name: speech start -> first partial" $(($(event_time streaming-partial-update "$events_from") - t_play))
  # The float page opens its preview on the first partial text it shows.
  stage="$name: float page partial text"
  wait_until 20 "float page opening on partial text (its height call)" \
    log_has "$log_from" "Setting float panel height: expanded=true"
  wait_until 20 "final results of both tones" finals_from "$events_from" 2

  stage="$name: stop -> text in the field"
  local stop_log_from
  stop_log_from=$(log_mark)
  t_stop=$(now_ms)
  xdotool key "$right_alt"
  wait_until 30 "streaming-recording-stopped" has_event streaming-recording-stopped "$events_from"
  timing "$name: stop press -> recording stopped" $(($(event_time streaming-recording-stopped "$events_from") - t_stop))
  wait_until 30 "paste in the text field" pastes_above "$pastes_from"
  t_text=$(now_ms)
  if [ "$field_stamped" = 1 ]; then
    t_text=$(awk -v n="$((pastes_from + 1))" '$2 == "paste" && ++seen == n { print $1; exit }' "$field_out.stamps")
  fi
  timing "$name: stop press -> text in the field" $((t_text - t_stop))
  local got
  got=$(last_paste)
  [ "$got" = "$expected" ] || fail "the field got '$got', expected '$expected'"

  stage="$name: history"
  wait_until 20 "history record" records_above "$records"
  timing "$name: stop press -> history record" $(($(now_ms) - t_stop))
  local record
  record=$(last_record)
  [ "$record" = "$expected|$expected_raw" ] || fail "history holds '$record', expected '$expected|$expected_raw'"
  wait_until 20 "end of the workflow" log_has "$log_from" "Workflow completed"

  if log_has "$log_from" "typeText called"; then
    echo "  $name: delivered by the page's paste fallback (tiloma_deliver did not deliver)" | tee -a "$timings"
  else
    echo "  $name: delivered by tiloma_deliver" | tee -a "$timings"
  fi
}
