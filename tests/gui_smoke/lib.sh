# Shell helpers smoke.sh and shots.sh share; sourced, never run.

# ends_within SECONDS PID: true once PID has ended, false while it still runs
# after SECONDS.
ends_within() {
  local limit=$(($1 * 10))
  for _ in $(seq "$limit"); do
    kill -0 "$2" 2>/dev/null || return 0
    sleep 0.1
  done
  return 1
}
