#!/usr/bin/env bash
# The packaging checks CI runs after scripts/test.sh, on its plain build:
#   1. cmake --install into a temporary prefix (not the configured one): its
#      units name its server; the consumer tests against it;
#   2. the library alone (ASSET_BUNDLE_LIBRARY_ONLY), built in a fresh tree
#      where the server's and tools' packages cannot be found, installed, and
#      the consumer tests against it; a consumer that takes the source tree
#      with add_subdirectory; the ABI of the three libraries against the
#      baseline in abi/;
#   3. the bash completion, and the systemd units verified with systemd-analyze;
#   4. the Debian packages, built in a copy of the tree, checked with lintian,
#      unpacked with dpkg-deb -x into a throwaway root (never installed on
#      this machine): what each package holds, their units, the consumer
#      tests against them, and the server started from the packages' own
#      defaults in a private mount namespace (scripts/packaged-server-check.sh).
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
bash "$repo/systemd/verify.sh" --installed "$work/prefix/lib/systemd/system" \
    "$work/prefix/sbin/asset_bundle_api_server"
bash "$repo/scripts/consumer-tests.sh" "$work/prefix"

say "The library alone, with nothing but the C++ standard library"
# No tests, so no GoogleTest either; whatever the server, the tools or the
# examples would look for is made unfindable.
unfindable=()
for package in CURL OpenSSL nlohmann_json PkgConfig Threads GTest benchmark; do
    unfindable+=("-DCMAKE_DISABLE_FIND_PACKAGE_$package=ON")
done
cmake -S "$repo" -B "$work/library-only" -G Ninja -DASSET_BUNDLE_LIBRARY_ONLY=ON \
    -DASSET_BUNDLE_TESTS=OFF -DASSET_BUNDLE_WERROR=ON "${unfindable[@]}" >"$work/library-only.log" 2>&1 &&
    cmake --build "$work/library-only" >>"$work/library-only.log" 2>&1 &&
    cmake --install "$work/library-only" --prefix "$work/library-only-prefix" >>"$work/library-only.log" ||
    { cat "$work/library-only.log"; echo "the library alone does not build" >&2; exit 1; }
if grep -iE '^(ZSTD|CURL|OPENSSL|LIBSYSTEMD|GLIB)[A-Z_]*:' "$work/library-only/CMakeCache.txt"; then
    echo "the build of the library alone looked for the programs' dependencies (above)" >&2
    exit 1
fi
if [[ -n "$(find "$work/library-only-prefix" -path '*bin/*' -print -quit)" ]]; then
    echo "the build of the library alone installed programs" >&2
    exit 1
fi
(cd "$work/library-only-prefix" && find . ! -type d | sort | sed 's|^\./|    |')
bash "$repo/scripts/consumer-tests.sh" "$work/library-only-prefix" --library-only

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
# Each package holds its own programs and docs: a device takes the CLI
# without the publisher, the development package no program's docs.
holds() { dpkg-deb -c "$work/debian-build/$1"_*.deb | awk -v p="./$2" '$6 == p { f = 1 } END { exit !f }'; }
for row in "asset-bundle-publisher usr/bin/asset-bundle-publish yes" \
           "asset-bundle-publisher usr/share/doc/asset-bundle-publisher/asset-bundle-publish.md.gz yes" \
           "asset-bundle-publisher usr/share/doc/asset-bundle-publisher/repository-format.md.gz yes" \
           "asset-bundle-tools usr/bin/asset-bundle-publish no" \
           "asset-bundle-tools usr/share/man/man1/asset-bundle-publish.1.gz no" \
           "asset-bundle-server usr/share/doc/asset-bundle-server/server.md.gz yes" \
           "asset-bundle-server usr/share/doc/asset-bundle-server/status-protocol.md.gz yes" \
           "asset-bundle-server etc/asset_bundle/trusted_keys/ yes" \
           "libasset-bundle-dev usr/share/doc/libasset-bundle-dev/server.md.gz no" \
           "libasset-bundle-dev usr/share/doc/libasset-bundle-dev/asset-bundle-publish.md.gz no"; do
    read -r package path expected <<<"$row"
    found=no
    holds "$package" "$path" && found=yes
    [[ "$found" == "$expected" ]] || {
        echo "$package: holds $path: $found, expected $expected" >&2
        exit 1
    }
done
echo "each package holds its own programs and docs"
bash "$repo/systemd/verify.sh" --installed "$root/lib/systemd/system" \
    /usr/sbin/asset_bundle_api_server "$root"
bash "$repo/scripts/consumer-tests.sh" --root "$root"
bash "$repo/scripts/packaged-server-check.sh" "$root"
