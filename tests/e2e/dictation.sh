#!/usr/bin/env bash
# One dictation after another on a desktop of its own, from the default
# scene's key press to the text in another program's field, with the real
# program (desktop shell, embedded pages, engine, Silero detector) in a
# temporary HOME:
#   Xvfb + openbox + a session bus; PulseAudio with a null sink whose monitor
#   is the default source; the planted sensevoice model as the global speech
#   model; the X11 text field focused. Right Alt (XTEST), the planted WAV
#   played into the sink, Right Alt again; the text must land in the field
#   and in history.db, and the float page must have opened on partial text.
#   Run 1: no language model. Run 2: a fake OpenAI-compatible service as the
#   global language model, answering once (the polished text lands, the
#   record keeps rawContent) and once with 500 (the recognised text lands,
#   the float panel shows the error pill). Run 3: a GTK text field in front
#   and a text shown in the review window; a word double-clicked on the
#   page gets candidates from a fake language model, the first one replaces
#   it, the page's send button puts the edited text into the field, raised
#   again, the correction log holds it "via" "review", and a double-click on
#   a word of it in the field opens the pick window.
# Every stage prints its time; every wait is bounded and names its stage
# when it runs out; every process started here is stopped by its id.
# Screenshots, timings and logs go to $TILOMA_E2E_ARTIFACTS.
#
# Environment (set by CTest): TILOMA_PROGRAM, TILOMA_TEXT_FIELD,
# TILOMA_GTK_TEXT_FIELD, TILOMA_PLANTED_FIXTURE, TILOMA_FAKE_LLM,
# TILOMA_E2E_ARTIFACTS.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=common.sh
source "$here/common.sh"
e2e_begin e2e tiloma-e2e TILOMA_PROGRAM TILOMA_TEXT_FIELD TILOMA_GTK_TEXT_FIELD TILOMA_PLANTED_FIXTURE TILOMA_FAKE_LLM
# The text field program of the next run, with its arguments.
field_command=("$TILOMA_TEXT_FIELD" TextField ctrl-v)

# --- the desktop -----------------------------------------------------------

stage="desktop"
t=$(now_ms)
Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp -noreset 5>"$work/display" >"$work/xvfb.log" 2>&1 &
started_pids+=($!)
wait_until 30 "display number from Xvfb" grep -q '^[0-9]' "$work/display"
export DISPLAY=":$(head -n1 "$work/display")"
start openbox openbox --sm-disable
start_session_bus
# openbox takes the screen before any window maps (the field checks that it
# became the active window).
sleep 0.3
# The Right Alt key by its XKB name, as the key-hook finds it. xdotool sends
# a modifier's keysym with the modifier's first key (Left Alt) held too,
# which is another chord; its key code alone is the real key.
right_alt=$(xkbcomp "$DISPLAY" - 2>/dev/null | sed -n 's/^ *<RALT> = \([0-9][0-9]*\);.*/\1/p')
[ -n "$right_alt" ] || fail "no <RALT> key in the display's keymap"
timing "desktop up (Xvfb, openbox, bus)" $(($(now_ms) - t))

# --- sound: a null sink whose monitor is the default source -------------------

stage="sound"
t=$(now_ms)
start_sound_server
timing "sound server up" $(($(now_ms) - t))

# --- fixtures ----------------------------------------------------------------

stage="fixtures"
wav="$work/planted.wav"
"$TILOMA_PLANTED_FIXTURE" wav "$wav" || fail "no WAV"
"$TILOMA_PLANTED_FIXTURE" model "$work/planted.gguf" || fail "no model"
expected_text="a b"
polished_text="Polished: a, b."

# --- helpers on a running program -------------------------------------------

listening() { [ "$(invoke 'plugin:keyhook|is_listening' '{}' 2>/dev/null)" = "true" ]; }
main_window_shown() { xdotool search --onlyvisible --name '^Tiloma$' >/dev/null 2>&1; }

# screenshot NAME: the whole screen as NAME.png in the artifacts.
screenshot() {
  ffmpeg -loglevel error -y -f x11grab -video_size 1280x800 -i "$DISPLAY" -frames:v 1 "$artifacts/$1.png" ||
    echo "e2e: screenshot $1 failed" >&2
}

# start_program NAME [LLM_BASE_URL LLM_MODEL]: a fresh HOME with the model
# and the settings, the program with its bridge, the event reader, the
# text field focused.
start_program() {
  run=$1
  shift
  stage="$run: start"
  program_env=(-u WAYLAND_DISPLAY GDK_BACKEND=x11)
  launch_program "$@"
  local t0=$program_t0

  # The start-up events may come before the stream opens: its stages are
  # read from the log and the commands.
  stage="$run: main page"
  wait_until 90 "app-ready from the main page" log_has 1 "已发送 app-ready 事件"
  timing "$run: start -> main page ready" $(($(now_ms) - t0))
  stage="$run: preload"
  wait_until 90 "preloaded global model" model_loaded
  timing "$run: start -> global model loaded" $(($(now_ms) - t0))
  stage="$run: main window"
  wait_until 60 "visible main window" main_window_shown
  stage="$run: key-hook"
  wait_until 60 "key-hook listener" listening
  timing "$run: start -> main window and key-hook" $(($(now_ms) - t0))

  # The field comes last so that it has the focus.
  stage="$run: text field"
  launch_field x11 "${field_command[@]}"
  screenshot "$run-ready"
}

stop_program() {
  stage="$run: quit"
  screenshot "$run-end"
  quit_program
}

# The pastes in the field: "paste N", the N bytes, a line feed.
pasted_count() { grep -c '^paste ' "$field_out" || true; }
last_paste() { awk '/^paste /{getline text; last = text} END {print last}' "$field_out"; }

# The newest history record as "content|raw_content".
last_record() { sqlite3 -separator '|' "$history_db" "SELECT content, COALESCE(raw_content, '') FROM history ORDER BY timestamp DESC LIMIT 1" 2>/dev/null; }
pastes_above() { [ "$(pasted_count)" -gt "$1" ]; }

# dictate NAME EXPECTED_TEXT EXPECTED_RAW: one dictation of the planted WAV.
dictate() {
  local name=$1 expected=$2 expected_raw=$3
  local events_from log_from pastes records t_press t_started t_stop t_text
  events_from=$(event_mark)
  log_from=$(log_mark)
  pastes=$(pasted_count)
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
  sleep 0.5
  screenshot "$name-partial"
  wait_until 20 "final results of both tones" finals_from "$events_from" 2

  stage="$name: stop -> text in the field"
  local stop_log_from
  stop_log_from=$(log_mark)
  t_stop=$(now_ms)
  xdotool key "$right_alt"
  wait_until 30 "streaming-recording-stopped" has_event streaming-recording-stopped "$events_from"
  timing "$name: stop press -> recording stopped" $(($(event_time streaming-recording-stopped "$events_from") - t_stop))
  if [ "$name" = "polish-fails" ]; then
    stage="$name: error pill"
    # The float page shrinks to the pill when it shows the error; the main
    # page hides the panel 2 s later.
    wait_until 30 "float page showing the error pill (its height call)" \
      log_has "$stop_log_from" "Setting float panel height: expanded=false"
    sleep 0.2
    screenshot "$name-error-pill"
  fi
  wait_until 30 "paste in the text field" pastes_above "$pastes"
  t_text=$(now_ms)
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
  if [ "$name" = "polish-fails" ]; then
    wait_until 10 "panel hidden after the error pill" log_has "$stop_log_from" "hide_float_panel called by: llm-error"
  fi

  if log_has "$log_from" "typeText called"; then
    echo "  $name: delivered by the page's paste fallback (tiloma_deliver did not deliver)" | tee -a "$timings"
  else
    echo "  $name: delivered by tiloma_deliver" | tee -a "$timings"
  fi
}

# --- run 1: no language model --------------------------------------------------

echo "e2e: run 1, plain dictation"
start_program plain
dictate plain "$expected_text" ""
stop_program

# --- run 2: a fake OpenAI-compatible service as the global language model ------

echo "e2e: run 2, dictation polished by a fake language-model service"
stage="fake service"
echo ok >"$work/llm.mode"
"$TILOMA_FAKE_LLM" "$polished_text" "$work/llm.mode" "$work/llm-requests.log" >"$work/llm.out" 2>&1 &
started_pids+=($!)
wait_until 30 "fake service port" grep -q '^port ' "$work/llm.out"
llm_port=$(awk '/^port /{print $2; exit}' "$work/llm.out")
start_program polish "http://127.0.0.1:$llm_port/v1" fake-polisher
dictate polished "$polished_text" "$expected_text"
grep "/v1/chat/completions" "$work/llm-requests.log" | grep -qF "$expected_text" ||
  fail "the service was not sent the recognised text"
echo fail >"$work/llm.mode"
dictate polish-fails "$expected_text" ""
stop_program

# --- run 3: a dictation edited in the review window, sent from its page ------

# The visible window of that title and inner size, as "ID X Y".
window_of_size() {
  local id
  for id in $(xdotool search --onlyvisible --name "$1" 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$id")"
    if [ "$WIDTH" = "$2" ] && [ "$HEIGHT" = "$3" ]; then
      echo "$id $X $Y"
      return 0
    fi
  done
  return 1
}
review_window_shown() { window_of_size '^Tiloma$' 560 260 >/dev/null; }

# The GTK field's text: its last "text" line.
field_text() { awk '/^text /{text = substr($0, 6)} END {print text}' "$field_out"; }
field_shows() { [ "$(field_text)" = "$1" ]; }
# field_where WORD: "X1 X2 Y", the root coordinates of WORD in the field.
at_lines_above() { [ "$(grep -c '^at ' "$field_out" || true)" -gt "$1" ]; }
field_where() {
  local before
  before=$(grep -c '^at ' "$field_out" || true)
  echo "where $1" >&"$field_in_fd"
  wait_until 10 "the field's answer to where $1" at_lines_above "$before"
  grep '^at ' "$field_out" | tail -n 1 | cut -d' ' -f2-
}
requests_have() { grep -qF -- "$2" "$1" 2>/dev/null; }
# event_with NAME FROM TEXT: an event NAME at or after line FROM whose payload holds TEXT.
event_with() { awk -v from="$2" -v name="$1" 'NR >= from && $2 == name' "$(events_file)" | grep -qF -- "$3"; }

echo "e2e: run 3, a dictation edited in the review window before it is pasted"
stage="candidate service"
echo ok >"$work/llm-candidates.mode"
"$TILOMA_FAKE_LLM" '["John","Joan"]' "$work/llm-candidates.mode" "$work/llm-candidates-requests.log" \
  >"$work/llm-candidates.out" 2>&1 &
started_pids+=($!)
wait_until 30 "candidate service port" grep -q '^port ' "$work/llm-candidates.out"
candidates_port=$(awk '/^port /{print $2; exit}' "$work/llm-candidates.out")
field_command=("$TILOMA_GTK_TEXT_FIELD")
start_program review "http://127.0.0.1:$candidates_port/v1" fake-corrector

stage="review: open"
dictated="Jon met us today"
edited="John met us today"
invoke tiloma_show_review "{\"payload\":{\"text\":\"$dictated\",\"raw\":\"jon met us today\",\"sceneId\":\"default\",\"speechSecs\":2}}" >/dev/null ||
  fail "tiloma_show_review failed"
wait_until 20 "the review window" review_window_shown
wait_until 20 "review opened for the text field" log_has 1 "[tiloma] review opened, ${#dictated} chars, target pid $field_pid"
sleep 1.5  # the page loads and shows the text
screenshot review-open
read -r review_id review_x review_y <<<"$(window_of_size '^Tiloma$' 560 260)"

# The page's text starts 16 px from the left and its first line's middle
# is 62 px from the top: a double-click there selects its first word.
stage="review: select a word on the page"
log_from=$(log_mark)
t0=$(now_ms)
xdotool mousemove $((review_x + 16 + 14)) $((review_y + 62)) click --repeat 2 --delay 80 1
wait_until 20 "a candidate request for the selected word" \
  requests_have "$work/llm-candidates-requests.log" '<sel>Jon</sel>'
wait_until 20 "the candidates answered" log_has "$log_from" "[tiloma] 2 candidates"
timing "review: double-click on the page -> candidates" $(($(now_ms) - t0))
sleep 0.5  # the popover shows its chips
screenshot review-candidates

# The popover opens 6 px below the marked word with 10 px of padding; its
# first chip is the best candidate.
stage="review: pick a candidate"
xdotool mousemove $((review_x + 16 + 10 + 24)) $((review_y + 101)) click 1
wait_until 10 "candidate_pick in the correction log" correction_log_has '"kind":"candidate_pick"'
sleep 0.3
screenshot review-edited

stage="review: send from the page"
# The send button: the footer's last, 12 px from the right and bottom edges.
t0=$(now_ms)
xdotool mousemove $((review_x + 560 - 12 - 30)) $((review_y + 260 - 12 - 14)) click 1
wait_until 20 "the edited text in the field" field_shows "$edited"
timing "review: send click -> edited text in the field" $(($(now_ms) - t0))
wait_until 10 "review window hidden" eval '! review_window_shown'
wait_until 10 "a dictation event with via review in the correction log" correction_log_has '"via":"review"'
correction_log_has '"kind":"dictation"' || fail "no dictation event in the correction log"
screenshot review-sent

# The committed text is armed: a double-click on one of its words in the
# field opens the pick window on it.
stage="review: in-place correction armed"
sleep 0.5  # the mouse listener the commit started
events_from=$(event_mark)
read -r john_x1 john_x2 john_y <<<"$(field_where John)"
[ "${john_x1:--1}" -ge 0 ] || fail "the field does not show John"
t0=$(now_ms)
xdotool mousemove $(((john_x1 + john_x2) / 2)) "$john_y" click --repeat 2 --delay 80 1
wait_until 10 "tiloma-pick-open for the double-clicked word" \
  event_with tiloma-pick-open "$events_from" '"selected":"John"'
timing "review: double-click in the field -> pick open" $(($(now_ms) - t0))
event_with tiloma-pick-open "$events_from" '"after":" met us today"' ||
  fail "the pick window opened without the rest of the committed text"
sleep 0.5
screenshot review-pick-open
stop_program

stage="done"
echo "e2e: passed"
