# Printing helpers of the project's scripts (sourced, not run), in the tool's
# own conventions: escape codes (bold headings, a progress line redrawn in
# place) only when standard output is a terminal, no colour when NO_COLOR is
# set, and slow phases with their elapsed time: on a terminal one line
# updated in place, elsewhere a line every 30 seconds.
#
#   step TEXT...             a heading: an empty line, then "$ TEXT"
#   phase LABEL COMMAND...   runs COMMAND with its output in a log under
#                            $progress_logs (default: a temporary directory);
#                            on failure shows the end of the log and exits 1

if [ -t 1 ]; then progress_tty=1; else progress_tty=0; fi
if [ "$progress_tty" = 1 ] && [ -z "${NO_COLOR:-}" ]; then
  progress_bold=$'\033[1m' progress_plain=$'\033[0m'
else
  progress_bold="" progress_plain=""
fi

step() { printf '\n%s$ %s%s\n' "$progress_bold" "$*" "$progress_plain"; }

# An elapsed time as the tool shows it: "35s", "2m05s".
elapsed() {
  local s=$1
  if [ "$s" -lt 60 ]; then printf '%ss' "$s"; else printf '%dm%02ds' $((s / 60)) $((s % 60)); fi
}

phase() {
  local label=$1
  shift
  : "${progress_logs:=$(mktemp -d "${TMPDIR:-/tmp}/progress.XXXXXX")}"
  local log="$progress_logs/$(printf '%s' "$label" | tr -c 'a-zA-Z0-9' '-').log"
  local start=$SECONDS next=30 pid t
  "$@" >"$log" 2>&1 &
  pid=$!
  if [ "$progress_tty" = 1 ]; then printf '%s...' "$label"; else printf '%s...\n' "$label"; fi
  while kill -0 "$pid" 2>/dev/null; do
    sleep 1
    t=$((SECONDS - start))
    if [ "$progress_tty" = 1 ]; then
      printf '\r%s... %s' "$label" "$(elapsed "$t")"
    elif [ "$t" -ge "$next" ]; then
      printf '  still waiting (%s)\n' "$(elapsed "$next")"
      next=$((next + 30))
    fi
  done
  if wait "$pid"; then
    t=$((SECONDS - start))
    if [ "$progress_tty" = 1 ]; then
      printf '\r%s... %s\n' "$label" "$(elapsed "$t")"
    else
      printf '  done in %s\n' "$(elapsed "$t")"
    fi
  else
    [ "$progress_tty" = 1 ] && echo
    echo "$label failed; the end of its output ($log):" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
}
