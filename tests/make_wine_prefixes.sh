#!/usr/bin/env bash
# Makes this clone's wine prefixes before any test runs, so that wine's
# first-start messages stay out of the tests: the caller's own and, where
# the caller is root and may switch users, that of uid 65534, which wine
# wants owned by that user. Each prefix records the settings it was made
# with (wine's version, the prefix, user name, home, locale, owner); one
# whose settings differ from what run_under_wine.sh sets now is made anew.
#
# usage: make_wine_prefixes.sh RUN_UNDER_WINE_SH
set -euo pipefail
source "$(dirname "$0")/heartbeat.sh"

# uid 65534 may not reach the build directory: it runs a copy of the wrapper.
wrapper=$(mktemp /tmp/code2option-run-under-wine.XXXXXX)
log=$(mktemp /tmp/code2option-wineboot.XXXXXX)
trap 'rm -f "$wrapper" "$log"' EXIT
cp "$1" "$wrapper"
chmod 755 "$wrapper"

uids=("$(id -u)")
if (($(id -u) == 0)) && setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null; then
  uids+=(65534)
fi

# Runs COMMAND in the wine environment of uid $1.
as_uid() {
  local uid=$1
  shift
  if [[ $uid == "$(id -u)" ]]; then
    "$wrapper" --env "$@"
  else
    setpriv --reuid="$uid" --regid="$uid" --clear-groups "$wrapper" --env "$@"
  fi
}

wineboot_quietly() { as_uid "$1" wineboot -i >"$log" 2>&1; }

# Boots the prefix, saying every 5 s that it still does. wineboot can fail
# while a wine server of an earlier run is still ending: three tries.
boot() {
  local uid=$1 attempt
  for attempt in 1 2 3; do
    with_heartbeat "  wineboot for uid $uid" 5 wineboot_quietly "$uid" && return 0
    sleep 2
  done
  cat "$log" >&2
  return 1
}

for uid in "${uids[@]}"; do
  settings=$(as_uid "$uid" sh -c \
    'printf "%s\n" "$WINEPREFIX" "$USER" "$LOGNAME" "$HOME" "$LC_ALL" "$(wine --version)"')
  settings+=$'\n'"owner $uid"
  prefix=${settings%%$'\n'*}
  stamp=$prefix/code2option-settings
  if [[ -f $stamp && $(stat -c %u "$prefix") == "$uid" && $(<"$stamp") == "$settings" ]]; then
    echo "wine prefix $prefix: up to date"
    continue
  fi
  echo "wine prefix $prefix: making it for uid $uid"
  made_from=$SECONDS
  as_uid "$uid" wineserver -k 2>/dev/null || true
  rm -rf "$prefix"
  mkdir -p "$prefix/tmp"
  if [[ $uid != "$(id -u)" ]]; then chown "$uid:$uid" "$prefix" "$prefix/tmp"; fi
  boot "$uid"
  printf '%s\n' "$settings" >"$stamp"
  echo "wine prefix $prefix: made in $((SECONDS - made_from)) s"
done
