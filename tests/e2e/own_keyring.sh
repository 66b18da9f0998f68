#!/bin/sh
# Runs a command on a session bus of its own, with a Secret Service of its
# own: gnome-keyring's secrets component, its login keyring made (or opened)
# unlocked in $HOME. The keyring ends with the bus.
#   own_keyring.sh command [argument ...]
set -eu
exec dbus-run-session -- sh -c '
  printf "%s" kelo-e2e | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"' own_keyring "$@"
