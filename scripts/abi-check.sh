#!/usr/bin/env bash
# Compares the ABI of the three built libraries with the baseline in abi/
# (abigail-tools): any change of the exported interface fails until the
# baseline is updated on purpose.
#
#   scripts/abi-check.sh BUILD_DIR            check (CI runs this on the plain build)
#   scripts/abi-check.sh BUILD_DIR --update   write the baseline from BUILD_DIR
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:?usage: abi-check.sh BUILD_DIR [--update]}" && pwd)"
headers="$repo/include/asset_bundle"

libraries=(low/asset_bundle/libasset_bundle.so.0
           platform/linux/libasset_bundle_linux_platform.so.0
           platform/test/libasset_bundle_test_platform.so.0)
# Only the types the public headers declare; no paths of this machine.
abidw_options=(--no-corpus-path --no-comp-dir-path --no-show-locs --drop-private-types
               --headers-dir "$headers")

status=0
for library in "${libraries[@]}"; do
    baseline="$repo/abi/$(basename "$library").abi"
    if [[ "${2:-}" == "--update" ]]; then
        abidw "${abidw_options[@]}" "$build/$library" >"$baseline"
        echo "wrote $baseline"
        continue
    fi
    current="$(mktemp)"
    abidw "${abidw_options[@]}" "$build/$library" >"$current"
    if abidiff --no-show-locs "$baseline" "$current"; then
        echo "ABI of $(basename "$library"): unchanged"
    else
        echo "ABI of $(basename "$library") differs from abi/$(basename "$baseline") (above)." >&2
        status=1
    fi
    rm -f "$current"
done
if [[ $status != 0 ]]; then
    echo "If the change is meant, update the baseline: scripts/abi-check.sh $1 --update" >&2
fi
exit $status
