#!/usr/bin/env bash
# Fails when a file under src/ includes a header of a folder at its own level
# or above. Folders are listed from the ground floor up; a folder includes
# only itself and folders on lower lines. A new folder must be placed here.
set -euo pipefail
cd "$(dirname "$0")/../src"

levels=(
  "utils"
  "json locks paths"
  "logging"
  "app_context"
  "events process platform autostart crash_report sqlite http encoding"
  "dictionary llm performance float_panel permissions text_insertion respeak url"
  "backends cloud_settings"
  "script_conversion correction_events"
  "catalog"
  "config"
  "history file_transcription file_ops"
  "downloads"
  "models"
  "services"
  "recognition updater polish cloud"
  "memory"
  "candidates"
  "audio"
  "app"
  "shortcuts recording cloud_sync inplace"
  "review"
  "commands"
  "dispatcher"
  "bridge"
  "startup"
)
ground="utils json locks paths"

declare -A level
for i in "${!levels[@]}"; do
  for folder in ${levels[$i]}; do level[$folder]=$i; done
done

status=0
for dir in */; do
  dir=${dir%/}
  if [ -z "${level[$dir]+x}" ]; then
    echo "src/$dir: folder not placed in scripts/check_layers.sh"
    status=1
  fi
done

include_re='^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^/"]+)/'
while IFS=: read -r file line text; do
  from=${file%%/*}
  [[ $text =~ $include_re ]] || continue
  to=${BASH_REMATCH[1]}
  [ "$from" = "$to" ] && continue
  [ -z "${level[$to]+x}" ] && continue  # not a src/ folder (tonvera/, the engine)
  if [ "${level[$to]}" -ge "${level[$from]}" ]; then
    if [[ " $ground " == *" $from "* ]]; then
      echo "src/$file:$line: the ground floor ($from) includes $to"
    else
      echo "src/$file:$line: $from includes $to, which is not below it"
    fi
    status=1
  fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^/"]+/' --include='*.h' --include='*.cpp' --include='*.in' .  | sed 's#^\./##')

exit $status
