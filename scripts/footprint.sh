#!/usr/bin/env bash
# Prints the footprint of a build (docs/footprint.md): for each library, and
# for the server, the tool and the publisher when the build has them (a
# cross build of the libraries alone has not), the size of the file once
# stripped, and what size(1) counts of it (text: code and read-only data;
# data; bss), which leaves out the padding between segments that some CPUs'
# page size puts into the file. With --rss, also the server's resident
# memory idle and with 10,000 registrations (tests/end_to_end/measure_rss.py:
# a private /var, as root or in a user namespace).
#
#   scripts/footprint.sh BUILD_DIR [TOOL_PREFIX]
#   scripts/footprint.sh --rss BUILD_DIR
#
# TOOL_PREFIX names the binutils of the build's CPU ("aarch64-linux-gnu-" for
# a cross build; scripts/cross.sh passes it). The build directory is not
# changed: each file is stripped into a copy.
set -euo pipefail
rss=false
if [[ "${1:-}" == "--rss" ]]; then
    rss=true
    shift
fi
build="$(cd "${1:?usage: footprint.sh [--rss] BUILD_DIR [TOOL_PREFIX]}" && pwd)"
tools="${2:-}"
work="$(mktemp -d /tmp/asset-bundle-footprint.XXXXXX)"
trap 'rm -rf "$work"' EXIT

libraries=(low/asset_bundle/libasset_bundle.so.0
           platform/linux/libasset_bundle_linux_platform.so.0
           platform/test/libasset_bundle_test_platform.so.0)
programs=(server/asset_bundle_api_server tools/asset-bundle tools/publish/asset-bundle-publish)
# footprint_of FILE: its line of the table.
footprint_of() {
    "${tools}strip" --strip-all -o "$work/stripped" "$1"
    read -r text data bss _ < <("${tools}size" "$work/stripped" | tail -n 1)
    printf '%-38s %9d %9d %7d %7d\n' "$(basename "$1")" "$(stat -c %s "$work/stripped")" \
        "$text" "$data" "$bss"
}
echo "footprint in bytes (${tools}strip, ${tools}size):"
printf '%-38s %9s %9s %7s %7s\n' file stripped text data bss
for file in "${libraries[@]}"; do
    [[ -e "$build/$file" ]] || { echo "footprint: no $build/$file" >&2; exit 1; }
    footprint_of "$build/$file"
done
for file in "${programs[@]}"; do
    if [[ -e "$build/$file" ]]; then footprint_of "$build/$file"; fi
done
if $rss; then
    python3 "$(dirname "${BASH_SOURCE[0]}")/../tests/end_to_end/measure_rss.py" "$build"
fi
