#!/usr/bin/env bash
# Checks the systemd units with systemd-analyze verify, on a copy whose
# ExecStart= names the built server. Nothing is installed or started.
#
#   systemd/verify.sh BUILD_DIR
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:?usage: verify.sh BUILD_DIR}" && pwd)"
server="$build/server/asset_bundle_api_server"
[[ -x "$server" ]] || { echo "no built server at $server" >&2; exit 1; }

units="$(mktemp -d /tmp/asset-bundle-units.XXXXXX)"
trap 'rm -rf "$units"' EXIT
sed "s|@ASSET_BUNDLE_SERVER_BINARY@|$server|" "$here/asset_bundle_api_server.service.in" \
    >"$units/asset_bundle_api_server.service"
cp "$here/asset_bundle_api_server.socket" "$units/"
# systemd-analyze prints its findings and fails on errors; warnings about
# this machine (no running systemd, no asset-bundle group) are shown too.
out="$(cd "$units" && SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no \
    ./asset_bundle_api_server.socket ./asset_bundle_api_server.service 2>&1)" || {
    echo "$out" >&2
    exit 1
}
if grep -E 'asset_bundle_api_server\.(service|socket)' <<<"$out" >&2; then
    echo "systemd-analyze verify found problems in the units (above)" >&2
    exit 1
fi
echo "systemd units verified: asset_bundle_api_server.socket, asset_bundle_api_server.service"
