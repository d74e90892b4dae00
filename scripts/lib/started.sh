# shellcheck shell=bash
# Sourced by scripts that start processes in the background
# (scripts/demo.sh, scripts/bench-delivery.sh).
#
# started: the PIDs of the processes started and not stopped yet; a script
# adds each one it starts (started+=($!)).
# stop PID: ends one of them (SIGTERM) and waits for it.
# stop_started: ends them all, the last started first.
started=()

stop() {
    kill -TERM "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
    local i
    for i in "${!started[@]}"; do [[ "${started[i]}" != "$1" ]] || unset 'started[i]'; done
    started=("${started[@]}")
}

stop_started() {
    local i
    for ((i = ${#started[@]} - 1; i >= 0; i--)); do
        kill -TERM "${started[i]}" 2>/dev/null || true
        wait "${started[i]}" 2>/dev/null || true
    done
    started=()
}
