#!/usr/bin/env bash
# Checks the systemd units with systemd-analyze verify. Nothing is installed
# or started.
#
#   systemd/verify.sh BUILD_DIR
#       the units of the source tree, on a copy whose ExecStart= names the
#       built server;
#   systemd/verify.sh --installed UNIT_DIR SERVER [ROOT]
#       units as installed (cmake --install, a package): their ExecStart=
#       must name SERVER, the server of that install; with ROOT (packages
#       unpacked there) SERVER is ROOT/SERVER on this machine, and a copy of
#       the units naming it is verified.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
units=(asset_bundle_api_server.socket asset_bundle_api_server.service)

# verify DIR: systemd-analyze prints its findings and fails on errors;
# warnings about this machine (no running systemd, no asset-bundle group)
# are shown too, but a warning about the units fails the check.
verify() {
    local out
    out="$(cd "$1" && SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no \
        "${units[@]/#/./}" 2>&1)" || {
        echo "$out" >&2
        exit 1
    }
    if grep -E 'asset_bundle_api_server\.(service|socket)' <<<"$out" >&2; then
        echo "systemd-analyze verify found problems in the units in $1 (above)" >&2
        exit 1
    fi
}

copy="$(mktemp -d /tmp/asset-bundle-units.XXXXXX)"
trap 'rm -rf "$copy"' EXIT

if [[ "${1:-}" == "--installed" ]]; then
    usage="usage: verify.sh --installed UNIT_DIR SERVER [ROOT]"
    dir="${2:?$usage}"
    server="${3:?$usage}"
    root="${4:-}"
    exec_start="$(sed -n 's/^ExecStart=//p' "$dir/asset_bundle_api_server.service")"
    if [[ "${exec_start%% *}" != "$server" ]]; then
        echo "$dir/asset_bundle_api_server.service: ExecStart=$exec_start does not name $server" >&2
        exit 1
    fi
    [[ -x "$root$server" ]] || { echo "no installed server at $root$server" >&2; exit 1; }
    sed "s|^ExecStart=$server|ExecStart=$root$server|" "$dir/asset_bundle_api_server.service" \
        >"$copy/asset_bundle_api_server.service"
    cp "$dir/asset_bundle_api_server.socket" "$copy/"
    verify "$copy"
    echo "installed systemd units verified in $dir: ExecStart=$exec_start"
    exit 0
fi

build="$(cd "${1:?usage: verify.sh BUILD_DIR | --installed UNIT_DIR SERVER [ROOT]}" && pwd)"
server="$build/server/asset_bundle_api_server"
[[ -x "$server" ]] || { echo "no built server at $server" >&2; exit 1; }
sed "s|@ASSET_BUNDLE_SERVER_COMMAND@|$server|" "$here/asset_bundle_api_server.service.in" \
    >"$copy/asset_bundle_api_server.service"
cp "$here/asset_bundle_api_server.socket" "$copy/"
verify "$copy"
echo "systemd units verified: ${units[*]}"
