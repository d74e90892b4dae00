#!/usr/bin/env bash
# The packaging checks CI runs after scripts/test.sh, on its plain build:
#   1. cmake --install into a temporary prefix; the consumer tests against it;
#   2. a consumer that takes the source tree with add_subdirectory;
#      the ABI of the three libraries against the baseline in abi/;
#   3. the bash completion, and the systemd units verified with systemd-analyze;
#   4. the Debian packages, built in a copy of the tree, checked with lintian,
#      unpacked with dpkg-deb -x into a throwaway root (never installed on
#      this machine), and the consumer tests against what they hold.
#
#   scripts/packaging-checks.sh BUILD_DIR
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:?usage: packaging-checks.sh BUILD_DIR}" && pwd)"
work="$(mktemp -d /tmp/asset-bundle-packaging.XXXXXX)"
trap 'rm -rf "$work"' EXIT
say() { printf '\n== %s\n' "$*"; }

say "cmake --install into a temporary prefix"
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log"
(cd "$work/prefix" && find . ! -type d | sort | sed 's|^\./|    |')
bash "$repo/scripts/consumer-tests.sh" "$work/prefix"

say "The source tree taken in with add_subdirectory"
cmake -S "$repo/tests/consumers/add_subdirectory" -B "$work/subdirectory" -G Ninja \
    -DASSET_BUNDLE_SOURCE_DIR="$repo" >"$work/subdirectory.log" 2>&1 &&
    cmake --build "$work/subdirectory" >>"$work/subdirectory.log" 2>&1 ||
    { cat "$work/subdirectory.log"; echo "the add_subdirectory consumer does not build" >&2; exit 1; }
ASSET_BUNDLE_RUNTIME_DIR="$work" "$work/subdirectory/cxx_consumer"

say "ABI against abi/"
bash "$repo/scripts/abi-check.sh" "$build"

say "bash completion"
bash -n "$repo/completion/asset-bundle.bash"
(source "$repo/completion/asset-bundle.bash"
 COMP_WORDS=(asset-bundle watch maps 3 --activate ""); COMP_CWORD=5; _asset_bundle
 [[ "${COMPREPLY[*]}" == "0 1 2 defer" ]] || exit 1
 # The shell splits "--activate=d" at "=".
 COMP_WORDS=(asset-bundle watch maps 3 --activate = d); COMP_CWORD=6; _asset_bundle
 [[ "${COMPREPLY[*]}" == "defer" ]]) || { echo "the completion of --activate is wrong" >&2; exit 1; }
echo "completion/asset-bundle.bash: parses, completes --activate and --activate="

say "systemd units"
bash "$repo/systemd/verify.sh" "$build"

say "Debian packages, built in a copy of the tree"
# dpkg-buildpackage writes its results beside the tree, so the copy sits in
# the work directory; build directories and git's data stay behind.
copy="$work/debian-build/asset-bundle"
mkdir -p "$copy"
tar -C "$repo" --exclude='./build*' --exclude=./.git --exclude=./.cache -cf - . | tar -C "$copy" -xf -
(cd "$copy" && DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" \
    dpkg-buildpackage -us -uc -b >"$work/dpkg-buildpackage.log" 2>&1) || {
    tail -n 60 "$work/dpkg-buildpackage.log"
    echo "dpkg-buildpackage failed; the log is above" >&2
    exit 1
}
changes="$(ls "$work"/debian-build/*.changes)"
echo "lintian $(basename "$changes"):"
lintian --fail-on error --tag-display-limit 0 "$changes" | sed 's/^/    /' || {
    echo "lintian reports errors (above)" >&2
    exit 1
}
root="$work/debian-root"
for deb in "$work"/debian-build/*.deb; do
    echo "$(basename "$deb"):"
    dpkg-deb -c "$deb" | awk '{print $6 ($7 ? " " $7 " " $8 : "")}' | grep -v '/$' | sed 's/^\./    /'
    dpkg-deb -x "$deb" "$root"
done
bash "$repo/scripts/consumer-tests.sh" --root "$root"
