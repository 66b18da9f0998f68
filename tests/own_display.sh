#!/bin/sh
# Runs a command on an Xvfb display of its own:
#   own_display.sh [-s "server arguments"] command [argument ...]
# Xvfb picks a free display number itself (-displayfd) and reports it once it
# listens. `xvfb-run -a` guesses the number from lock files first, and when
# many tests start at once two of them can end up on one number, one of them
# with a display it cannot open.
set -eu

server_args="-screen 0 1280x800x24"
if [ "${1:-}" = "-s" ]; then
  server_args=$2
  shift 2
fi
if [ $# -eq 0 ]; then
  echo "usage: own_display.sh [-s \"server arguments\"] command [argument ...]" >&2
  exit 2
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/kelo-display.XXXXXX")
xvfb=
clean_up() {
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || :
    wait "$xvfb" 2>/dev/null || :
  fi
  rm -rf "$dir"
}
trap clean_up EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# The cookie is written before the number is known, so as an entry for any
# display; the server takes every cookie its file holds.
auth="$dir/Xauthority"
: >"$auth"
cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
printf 'ffff 0000  0000  0012 4d49542d4d414749432d434f4f4b49452d31 0010 %s\n' "$cookie" |
  xauth -q -f "$auth" nmerge -

mkfifo "$dir/display"
# shellcheck disable=SC2086 # the server arguments are words, as xvfb-run takes them
Xvfb -displayfd 3 -nolisten tcp -auth "$auth" $server_args 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
xvfb=$!
number=
read -r number <"$dir/display" || :
case "$number" in
  '' | *[!0-9]*)
    cat "$dir/xvfb.log" >&2
    echo "own_display.sh: Xvfb did not start" >&2
    exit 1
    ;;
esac

status=0
DISPLAY=":$number" XAUTHORITY="$auth" "$@" || status=$?
exit "$status"
