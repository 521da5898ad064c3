#!/usr/bin/env bash
# The dictation road's own latency, as a user feels it, on a desktop of its
# own with the planted model (the pieces of bench/road_session.sh): per run a
# cold start (a fresh HOME), two dictations, quit, a warm start (the same
# HOME again), one dictation, quit. Each stage is stamped by the program's
# own log (console output: info, plus debug of the start-up, the page's
# lines and the capture with its recognition tasks), by the event reader
# and by the text field's lines as they arrive, and reported as min and
# median over the runs:
#   key press -> "recording-started" (as the event reader gets it)
#   stop press -> text in the field, less the recognition the stop command
#     waited for, and less the waits the dictation's rules fix
#   start -> main window shown, first paint, key-hook listening
#
#   bench/road_bench.sh [BUILD] [--runs N]
#
# BUILD (default build/bench) holds program/tiloma and x11_text_field and
# planted_fixture (in bench/, or tests/ in a tree with the tests); TILOMA_PROGRAM, TILOMA_TEXT_FIELD and
# TILOMA_PLANTED_FIXTURE override them. The logs and marks go to
# $TILOMA_ROAD_ARTIFACTS (default BUILD/road-artifacts).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=build/bench
runs=5
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --benchmark_*) shift ;;  # bench/run.sh hands every bench the same arguments
    -*) echo "road_bench: unknown option $1 (--runs N)" >&2; exit 2 ;;
    *) build=$1; shift ;;
  esac
done
[ "$runs" -ge 1 ] 2>/dev/null || { echo "road_bench: --runs must be at least 1" >&2; exit 2; }
# The program starts in a folder of its own.
build=$(realpath "$build")
export TILOMA_PROGRAM=${TILOMA_PROGRAM:-$build/program/tiloma}
# The e2e test's programs when the tree builds the tests too.
apps=$build/bench
[ -x "$apps/planted_fixture" ] || apps=$build/tests
export TILOMA_TEXT_FIELD=${TILOMA_TEXT_FIELD:-$apps/x11_text_field}
export TILOMA_PLANTED_FIXTURE=${TILOMA_PLANTED_FIXTURE:-$apps/planted_fixture}

source "$here/road_session.sh"
session_name=road
require_programs TILOMA_PROGRAM TILOMA_TEXT_FIELD TILOMA_PLANTED_FIXTURE
session_begin road "${TILOMA_ROAD_ARTIFACTS:-$build/road-artifacts}"
field_stamped=1
program_console_filter="info,tiloma=debug,log_settings=debug,audio::capture=debug"
marks="$artifacts/marks.txt"
: >"$marks"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

desktop_up >/dev/null
sound_up >/dev/null
write_fixtures

# start_timed NAME KIND: launches the program in NAME's HOME and waits until
# it takes dictations, with the text field in front.
start_timed() {
  launch_program "$1"
  await_program >/dev/null
  printf 'start %s %s %s\n' "$1" "$2" "$program_started" >>"$marks"
  start_field
}

# dictate_timed LABEL: one dictation, its marks kept.
dictate_timed() {
  dictate "$run-$1" "$expected_text" "" >/dev/null
  printf 'dictation %s %s %s %s %s %s\n' "$run" "$1" "$t_press" "$t_started" "$t_stop" "$t_text" >>"$marks"
}

for ((i = 1; i <= runs; i++)); do
  echo "road_bench: run $i of $runs" >&2
  prepare_home "r$i"
  start_timed "r$i" cold
  dictate_timed first
  dictate_timed second
  stop_program >/dev/null
  start_timed "r$i" warm
  dictate_timed warm-first
  stop_program >/dev/null
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

stage="report"
keep_logs
python3 "$here/road_report.py" "$artifacts" "$load_before" "$load_after" "$TILOMA_PROGRAM"
