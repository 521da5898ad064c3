#!/usr/bin/env bash
# One dictation on a real Wayland compositor, twice: a headless sway with
# XWayland (the program's windows on X11) and one without X (its windows on
# Wayland, the float panel an overlay layer). In each: the real program in a
# temporary HOME (desktop shell, embedded pages, engine, Silero detector),
# PulseAudio with a null sink whose monitor is the default source, the
# planted sensevoice model, a native Wayland GTK text field focused and
# some text of the user's on the clipboard. `tiloma --trigger 1` starts the
# dictation, the planted WAV plays into the sink, `tiloma --trigger 1` stops
# it; the text must land in the field (wtype), the user's clipboard text
# must come back after the 300 ms (wl-clipboard: sway bridges the X
# CLIPBOARD only while an X11 window has the focus), the history must hold the record and the correction log
# the field's application (sway's IPC).
# sway refuses to run as root: it runs in a user namespace of its own
# (root mapped to 1000), whose sockets the root clients here reach.
# Every stage prints its time; every wait is bounded and names its stage
# when it runs out; every process started here is stopped by its id.
# Screenshots (grim), timings and logs go to $TILOMA_E2E_ARTIFACTS.
#
# Environment (set by CTest): TILOMA_PROGRAM, TILOMA_GTK_TEXT_FIELD,
# TILOMA_PLANTED_FIXTURE, TILOMA_E2E_ARTIFACTS.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=common.sh
source "$here/common.sh"
e2e_begin e2e.wayland tiloma-wl TILOMA_PROGRAM TILOMA_GTK_TEXT_FIELD TILOMA_PLANTED_FIXTURE
for tool in sway unshare wtype wl-copy wl-paste swaymsg grim Xwayland; do
  command -v "$tool" >/dev/null || { echo "e2e.wayland: $tool is missing (scripts/setup.sh installs it)" >&2; exit 2; }
done
sway_pid=""
keyboard_pid=""

# --- shared pieces -------------------------------------------------------------

stage="bus and sound"
t=$(now_ms)
start_session_bus
start_sound_server
timing "session bus and sound server up" $(($(now_ms) - t))

stage="fixtures"
wav="$work/planted.wav"
"$TILOMA_PLANTED_FIXTURE" wav "$wav" || fail "no WAV"
"$TILOMA_PLANTED_FIXTURE" model "$work/planted.gguf" || fail "no model"
expected_text="a b"
clipboard_before="the user's own clipboard text"

# --- the compositor ------------------------------------------------------------

# The compositor's sockets, as the clients here name them.
sway_socket() { find "$sway_run" -maxdepth 1 -name 'wayland-*' ! -name '*.lock' -type s 2>/dev/null | head -n 1; }
sway_ipc() { find "$sway_run" -maxdepth 1 -name 'sway-ipc.*.sock' -type s 2>/dev/null | head -n 1; }
has_line() { [ -s "$1" ]; }

# start_sway MODE: sway headless with (xwayland) or without (wayland) X.
start_sway() {
  local mode=$1 t0
  t0=$(now_ms)
  stage="$run: sway"
  local dir="$work/sway-$run"
  sway_run="$dir/run"
  mkdir -p "$sway_run"
  chmod 700 "$sway_run"
  cat >"$dir/config" <<EOF
xwayland $([ "$mode" = xwayland ] && echo force || echo disable)
output HEADLESS-1 resolution 1280x800 position 0 0
EOF
  env -i PATH="$PATH" HOME="$dir" XDG_RUNTIME_DIR="$sway_run" WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 \
    WLR_RENDERER=pixman unshare -U --map-user=1000 --map-group=1000 sway -c "$dir/config" \
    >"$work/sway-$run.log" 2>&1 &
  sway_pid=$!
  started_pids+=("$sway_pid")
  failure_logs=("$work/sway-$run.log")
  wait_until 20 "the compositor's Wayland socket" eval '[ -n "$(sway_socket)" ]'
  wait_until 20 "sway's IPC socket" eval '[ -n "$(sway_ipc)" ]'
  # The compositor's clients here (GTK on Wayland wants a runtime folder
  # even where WAYLAND_DISPLAY is a path); the program has its own.
  export WAYLAND_DISPLAY SWAYSOCK XDG_RUNTIME_DIR="$sway_run"
  WAYLAND_DISPLAY=$(sway_socket)
  SWAYSOCK=$(sway_ipc)
  wait_until 20 "sway answering on its IPC socket" swaymsg -q -t get_version
  # A keyboard on the seat, as on a desktop: without one no window gets the
  # keyboard focus. An idle wtype is a virtual keyboard until it is stopped.
  start "keyboard-$run" wtype -s 3600000
  keyboard_pid=${started_pids[-1]}
  unset DISPLAY
  if [ "$mode" = xwayland ]; then
    # XWayland's display as sway's own children see it.
    swaymsg -q exec "echo \$DISPLAY > $dir/display"
    wait_until 20 "XWayland's display" has_line "$dir/display"
    export DISPLAY
    DISPLAY=$(head -n1 "$dir/display")
    wait_until 20 "XWayland answering" xprop -root _NET_SUPPORTED
  fi
  timing "$run: sway up" $(($(now_ms) - t0))
}

stop_sway() {
  stop_pid "$keyboard_pid"
  stop_pid "$sway_pid"
  sway_pid=""
}

# screenshot NAME: the compositor's output as NAME.png in the artifacts.
screenshot() { grim "$artifacts/$1.png" 2>/dev/null || echo "e2e.wayland: screenshot $1 failed" >&2; }

# --- the program -------------------------------------------------------------

said_at_start() { grep -qF -- "$1" "$work/$run.stderr" "$program_log" 2>/dev/null; }
field_text() { awk '/^text /{text = substr($0, 6)} END {print text}' "$field_out"; }
field_shows() { [ "$(field_text)" = "$1" ]; }
clipboard_holds() { [ "$(timeout 5 wl-paste --no-newline 2>/dev/null)" = "$1" ]; }
last_record() { sqlite3 "$history_db" "SELECT content FROM history ORDER BY timestamp DESC LIMIT 1" 2>/dev/null; }
# trigger: tiloma --trigger 1 into the running instance.
trigger() { XDG_RUNTIME_DIR="$runtime" HOME="$work/home-$run" "$TILOMA_PROGRAM" --trigger 1; }

start_program() {
  stage="$run: start"
  # No GDK_BACKEND: the program picks X11 where XWayland runs, else Wayland.
  program_env=(-u GDK_BACKEND XDG_CURRENT_DESKTOP=sway XDG_SESSION_TYPE=wayland)
  launch_program
  stage="$run: main page"
  wait_until 90 "app-ready from the main page" log_has 1 "已发送 app-ready 事件"
  stage="$run: preload"
  wait_until 90 "preloaded global model" model_loaded
  timing "$run: start -> main page and global model" $(($(now_ms) - program_t0))
}

# check_routes LINE...: the start-up log names each route.
check_routes() {
  stage="$run: routes"
  local line
  for line in "$@"; do
    wait_until 10 "the route line '$line'" said_at_start "$line"
  done
}

# The field comes last, so that it has the focus; the user's own text on
# the clipboard then.
start_field() {
  stage="$run: text field"
  launch_field wayland "$TILOMA_GTK_TEXT_FIELD"
  printf '%s' "$clipboard_before" | wl-copy
  wait_until 10 "the user's text on the clipboard" clipboard_holds "$clipboard_before"
  screenshot "$run-ready"
}

dictate() {
  local events_from records t_press t_stop t_text
  events_from=$(event_mark)
  records=$(record_count)
  stage="$run: trigger -> recording-started"
  t_press=$(now_ms)
  trigger || fail "tiloma --trigger 1 failed"
  wait_until 20 "recording-started after the trigger" has_event recording-started "$events_from"
  timing "$run: trigger -> recording-started" $(($(event_time recording-started "$events_from") - t_press))

  stage="$run: speech"
  local t_play
  t_play=$(now_ms)
  paplay "$wav" || fail "paplay failed"
  wait_until 20 "streaming-partial-update" has_event streaming-partial-update "$events_from"
  timing "$run: speech start -> first partial" $(($(event_time streaming-partial-update "$events_from") - t_play))
  screenshot "$run-recording"
  wait_until 20 "final results of both tones" finals_from "$events_from" 2

  stage="$run: stop -> text in the field"
  t_stop=$(now_ms)
  trigger || fail "the second tiloma --trigger 1 failed"
  wait_until 30 "streaming-recording-stopped" has_event streaming-recording-stopped "$events_from"
  wait_until 30 "the dictated text in the field" field_shows "$expected_text"
  t_text=$(now_ms)
  timing "$run: stop trigger -> text in the field" $((t_text - t_stop))

  stage="$run: clipboard restored"
  wait_until 10 "the user's clipboard text back" clipboard_holds "$clipboard_before"
  timing "$run: text in the field -> user's clipboard back" $(($(now_ms) - t_text))
  log_has 1 "[simulate_input] Clipboard restored to previous content" || fail "the program did not restore the clipboard"

  stage="$run: history"
  wait_until 20 "history record" records_above "$records"
  [ "$(last_record)" = "$expected_text" ] || fail "history holds '$(last_record)', expected '$expected_text'"
  stage="$run: correction log"
  wait_until 10 "a dictation event in the correction log" correction_log_has '"kind":"dictation"'
  correction_log_has '"gtk_text_field"' || fail "the correction log does not name the field's application"
  timing "$run: stop trigger -> history and correction log" $(($(now_ms) - t_stop))
  screenshot "$run-end"
}

stop_program() {
  stage="$run: quit"
  quit_program
}

# --- run 1: sway with XWayland ----------------------------------------------------

echo "e2e.wayland: run 1, sway with XWayland"
run=xwayland
start_sway xwayland
start_program
check_routes "[Platform] windows: GTK on X11" "[Platform] paste keys: wtype" "[Platform] clipboard: wl-copy and wl-paste" \
  "application in front (terminal rule, correction log, review raise): sway's IPC" \
  "mouse tap and pick window: XInput 2, X11 applications only"
start_field
dictate
stop_program
stop_sway

# --- run 2: sway without X ---------------------------------------------------------

echo "e2e.wayland: run 2, sway without X"
run=wayland
start_sway wayland
start_program
check_routes "[Platform] windows: GTK on Wayland with the float panel as an overlay layer" \
  "[Platform] paste keys: wtype" "[Platform] clipboard: wl-copy and wl-paste" \
  "application in front (terminal rule, correction log, review raise): sway's IPC" \
  "mouse tap and pick window: off"
start_field
dictate
stop_program
stop_sway

stage="done"
echo "e2e.wayland: passed"
