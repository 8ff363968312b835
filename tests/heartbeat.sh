# Sourced by the test scripts. with_heartbeat LABEL SECONDS COMMAND...
# runs COMMAND, saying every SECONDS that LABEL still runs, so that a long
# step is never silent; it returns COMMAND's status.
with_heartbeat() {
  local label=$1 every=$2 pid start=$SECONDS said=0
  shift 2
  "$@" &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    sleep 1
    if ((SECONDS - start >= said + every)); then
      said=$((SECONDS - start))
      echo "$label: $said s so far"
    fi
  done
  wait "$pid"
}
