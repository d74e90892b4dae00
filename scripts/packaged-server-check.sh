#!/usr/bin/env bash
# The server of the Debian packages starts with the packages' own defaults:
#
#   scripts/packaged-server-check.sh ROOT
#
# ROOT holds the packages unpacked with dpkg-deb -x. As root, in a private
# mount namespace, the machine gets what installing asset-bundle-server
# would give it, and nothing outside the namespace changes:
#
#   /etc  an overlay: the machine's /etc, the package's etc/ over it, and a
#         tmpfs taking the writes (the group that systemd-sysusers adds);
#   /var  an empty tmpfs, filled by systemd-tmpfiles from the package's
#         tmpfiles.d file, as its postinst does;
#   /run  an empty tmpfs.
#
# Then, as the enabled socket unit does, systemd-socket-activate listens on
# the socket unit's two sockets and starts the package's server, with no
# option at all, at the first connection: it must read the shipped settings,
# serve from the source folder they name (a version put there is staged and
# activated), take a reload (the service unit's ExecReload=) of a good
# settings file and refuse one of a bad file, and stop cleanly. A second start with an HTTPS source, given on
# the command line as an integrator would set it, shows that the shipped
# trusted key directory, holding a key made with the package's publisher,
# passes the server's rules on its owner and mode.
#
# As another user it says so and does nothing: in a user namespace the
# machine's /etc, owned by a user outside it, takes no group.
set -euo pipefail

if [[ "${1:-}" != "--inside-namespace" ]]; then
    root="$(cd "${1:?usage: packaged-server-check.sh ROOT}" && pwd)"
    self="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"
    if [[ "$(id -u)" != 0 ]]; then
        echo "packaged server: not checked (it needs root for a private /etc over the machine's)"
        exit 0
    fi
    exec unshare -m --propagation private bash "$self" --inside-namespace "$root"
fi
root="$2"

fail() { echo "packaged server: $*" >&2; exit 1; }
# fail_with_log WHY: the server's log, then WHY.
fail_with_log() { sed 's/^/    /' "$log" >&2; fail "$* (the server's log is above)"; }
work="$(mktemp -d /tmp/asset-bundle-packaged-server.XXXXXX)"
server_pid=""
cleanup() {
    if [[ -n "$server_pid" ]]; then kill -TERM "$server_pid" 2>/dev/null || true; fi
    if mountpoint -q "$work/etc-writes"; then umount /etc && umount "$work/etc-writes"; fi
    rm -rf "$work"
}
trap cleanup EXIT

libdir="$(dirname "$(find "$root/usr/lib" -name libasset_bundle.so.0 -print -quit)")"
server="$root/usr/sbin/asset_bundle_api_server"
tool="$root/usr/bin/asset-bundle"
publisher="$root/usr/bin/asset-bundle-publish"
export LD_LIBRARY_PATH="$libdir"
for program in "$server" "$tool" "$publisher"; do
    [[ -x "$program" ]] || fail "no $program in the unpacked packages"
done
socket_unit="$root/lib/systemd/system/asset_bundle_api_server.socket"
[[ -f "$socket_unit" ]] || fail "no socket unit in the unpacked packages"

# The machine as the package leaves it, inside the namespace only.
mkdir "$work/etc-writes"
mount -t tmpfs tmpfs "$work/etc-writes"
mkdir "$work/etc-writes/upper" "$work/etc-writes/work"
mount -t overlay overlay \
    -o "lowerdir=$root/etc:/etc,upperdir=$work/etc-writes/upper,workdir=$work/etc-writes/work" /etc ||
    fail "cannot lay the package's etc/ over /etc (an overlay file system; is the module there?)"
mount -t tmpfs -o mode=0755 tmpfs /var
mount -t tmpfs -o mode=0755 tmpfs /run
echo "what the package's postinst runs:"
systemd-sysusers "$root/usr/lib/sysusers.d/asset-bundle.conf" 2>&1 | sed 's/^/    /'
systemd-tmpfiles --create "$root/usr/lib/tmpfiles.d/asset-bundle.conf" 2>&1 | sed 's/^/    /'
getent group asset-bundle >/dev/null || fail "systemd-sysusers made no group asset-bundle"

settings=/etc/asset_bundle/asset_bundle_api_server.conf
source_dir="$(sed -n 's/^source *= *//p' "$settings")"
[[ -n "$source_dir" ]] || fail "$settings names no source"
[[ -d "$source_dir" ]] || fail "the source $source_dir that $settings names is not made by the package"
echo "the package's settings name the source $source_dir:"
stat -c '    %A %U:%G %n' /etc/asset_bundle /etc/asset_bundle/trusted_keys "$settings" \
    /var/asset_bundle "$source_dir"

log="$work/server.log"
# wait_for WHAT COMMAND...: runs COMMAND until it succeeds, for up to 20 s.
wait_for() {
    local what=$1 tries=400
    shift
    until "$@" >/dev/null 2>&1; do
        if ((--tries == 0)) || ! kill -0 "$server_pid" 2>/dev/null; then
            fail_with_log "$what"
        fi
        sleep 0.05
    done
}

# activate [SERVER OPTION...]: the socket unit's sockets, its directory's
# mode, and the server started at the first connection.
activate() {
    local listen=()
    while read -r path; do listen+=(-l "$path"); done < <(sed -n 's/^ListenSequentialPacket=//p' "$socket_unit")
    [[ ${#listen[@]} == 4 ]] || fail "the socket unit does not name two sockets"
    rm -rf /run/asset_bundle
    mkdir -m "$(sed -n 's/^DirectoryMode=//p' "$socket_unit")" /run/asset_bundle
    systemd-socket-activate --seqpacket "${listen[@]}" -E LD_LIBRARY_PATH "$server" "$@" 2>"$log" &
    server_pid=$!
    wait_for "nothing listens at the socket unit's sockets" test -S /run/asset_bundle/asset_bundle_status.sock
}

# stop: SIGTERM; the server must end with status 0.
stop() {
    local status=0
    kill -TERM "$server_pid"
    wait "$server_pid" || status=$?
    server_pid=""
    [[ $status == 0 ]] || fail_with_log "the server exited with $status"
}

activate
"$tool" check >/dev/null || fail_with_log "asset-bundle check was not delivered"
wait_for "the server did not take the first connection's check" grep -q "check and download" "$log"
# A version put into the source folder is staged and, once an application
# answers, active.
version="$source_dir/packaged-check/1.0"
mkdir -p "$version"
printf 'content_version: 1.0\ntype_version: 1\ntype_id: packaging\n' >"$version/asset_bundle.mf"
echo hello >"$version/hello.txt"
"$tool" watch packaged-check 1 --once >"$work/watch.out" 2>&1 &
watch_pid=$!
wait_for "the watch did not register" grep -q 'registers bundle "packaged-check"' "$log"
"$tool" check >/dev/null
wait_for "the version in the source folder did not become active" \
    grep -q 'bundle "packaged-check": "1.0" is active' "$log"
wait "$watch_pid" || fail "the watch failed: $(cat "$work/watch.out")"
[[ "$("$tool" active-version packaged-check 1)" == 1.0 ]] || fail "the query does not answer 1.0"
"$tool" status packaged-check >/dev/null || fail_with_log "asset-bundle status failed"
echo "started by its first connection with the shipped settings: served, staged and activated" \
    "$source_dir/packaged-check/1.0"

# A reload, sent as the service unit's ExecReload= sends it: a good
# settings file is taken, a bad one refused with its line, and the server
# serves on with the settings before.
service_unit="$root/lib/systemd/system/asset_bundle_api_server.service"
reload_command="$(sed -n 's/^ExecReload=//p' "$service_unit")"
[[ -n "$reload_command" ]] || fail "the service unit has no ExecReload="
reload() { ${reload_command//\$MAINPID/$server_pid}; }
shipped="$(cat "$settings")"
printf '%s\nidle_timeout = 30000\n' "$shipped" >"$settings"
reload
wait_for "the server did not take the good settings file" \
    grep -q "reloaded the settings of \"$settings\"" "$log"
printf '%s\nidle_timeout = soon\n' "$shipped" >"$settings"
bad_line="$(grep -c '' "$settings")"
reload
wait_for "the server did not refuse the bad settings file" grep -q "reload refused" "$log"
grep -q "reload refused, the settings in force stay: $settings:$bad_line: idle_timeout" "$log" ||
    fail_with_log "the refusal does not name $settings:$bad_line"
"$tool" status packaged-check >/dev/null || fail_with_log "asset-bundle status failed after a reload"
printf '%s\n' "$shipped" >"$settings"
echo "reloaded with '$reload_command': took a good settings file, refused a bad one at" \
    "$settings:$bad_line and served on"
stop

# The shipped key directory as an integrator fills it.
[[ -d /etc/asset_bundle/trusted_keys ]] || fail "the package ships no /etc/asset_bundle/trusted_keys"
"$publisher" keygen --out "$work/fleet" >/dev/null
install -m 0644 "$work/fleet.pub" /etc/asset_bundle/trusted_keys/fleet.pub
activate --source https://127.0.0.1:9/repository
"$tool" status >/dev/null || fail_with_log "asset-bundle status failed with the HTTPS source"
grep -q '1 trusted key(s)' "$log" || fail_with_log "the server did not take the shipped key directory"
stop
echo "with an HTTPS source: the shipped trusted key directory holding a key of the publisher passes"
