#!/usr/bin/env bash
# Prints the footprint of each library of a build (docs/footprint.md): the
# size of the file once stripped, and what size(1) counts of it (text: code
# and read-only data; data; bss), which leaves out the padding between
# segments that some CPUs' page size puts into the file.
#
#   scripts/footprint.sh BUILD_DIR [TOOL_PREFIX]
#
# TOOL_PREFIX names the binutils of the build's CPU ("aarch64-linux-gnu-" for
# a cross build; scripts/cross.sh passes it). The build directory is not
# changed: each file is stripped into a copy.
set -euo pipefail
build="$(cd "${1:?usage: footprint.sh BUILD_DIR [TOOL_PREFIX]}" && pwd)"
tools="${2:-}"
work="$(mktemp -d /tmp/asset-bundle-footprint.XXXXXX)"
trap 'rm -rf "$work"' EXIT

files=(low/asset_bundle/libasset_bundle.so.0
       platform/linux/libasset_bundle_linux_platform.so.0
       platform/test/libasset_bundle_test_platform.so.0)
echo "footprint in bytes (${tools}strip, ${tools}size):"
printf '%-38s %9s %9s %7s %7s\n' library stripped text data bss
for file in "${files[@]}"; do
    [[ -e "$build/$file" ]] || { echo "footprint: no $build/$file" >&2; exit 1; }
    "${tools}strip" --strip-all -o "$work/stripped" "$build/$file"
    read -r text data bss _ < <("${tools}size" "$work/stripped" | tail -n 1)
    printf '%-38s %9d %9d %7d %7d\n' "$(basename "$file")" "$(stat -c %s "$work/stripped")" \
        "$text" "$data" "$bss"
done
