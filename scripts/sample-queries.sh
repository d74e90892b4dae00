#!/bin/bash
# Lays out a small sample of bundles in a private /var and runs the active
# content queries of asset-bundle on it, explaining each answer.
#
# Usage: scripts/sample-queries.sh [PATH-OF-asset-bundle]   (default build/tools/asset-bundle)
#
# Builds nothing. The script re-executes itself in a private mount namespace
# (unshare -m as root, unshare -rm otherwise) and mounts a tmpfs over /var
# there, so the machine's real /var and /run are never touched.
set -euo pipefail

inside_marker=ASSET_BUNDLE_SAMPLE_OUTER_MNT_NS

if [[ -z "${!inside_marker:-}" ]]; then
    tool=${1:-build/tools/asset-bundle}
    if [[ ! -x "$tool" ]]; then
        echo "sample-queries: '$tool' is not an executable; build it first" \
             "(cmake --build build --target asset-bundle) or pass its path" >&2
        exit 2
    fi
    tool=$(realpath "$tool")
    if [[ "$tool" == /var/* ]]; then
        echo "sample-queries: '$tool' lies under /var, which the sample hides; build elsewhere" >&2
        exit 2
    fi
    if [[ $(id -u) -eq 0 ]]; then
        namespace=(unshare -m --propagation private)
    else
        namespace=(unshare -r -m --propagation private)
    fi
    outer=$(readlink /proc/self/ns/mnt)
    exec env "$inside_marker=$outer" "${namespace[@]}" bash "$(realpath "$0")" "$tool"
fi

# From here on: inside the private mount namespace.
tool=$1
if [[ "$(readlink /proc/self/ns/mnt)" == "${!inside_marker}" ]]; then
    echo "sample-queries: not in a private mount namespace; refusing to mount over /var" >&2
    exit 1
fi
mount -t tmpfs -o mode=0755 tmpfs /var

internal=/var/VodeviviVevazoda/VELKO/asset_bundle
var_area=/var/asset_bundle

# bundle DIR CONTENT_VERSION TYPE_VERSION TYPE_ID: an asset directory with its
# manifest and an "active" directory beside it.
bundle() {
    mkdir -p "$1/active"
    printf 'content_version: %s\ntype_version: %s\ntype_id: %s\n' "$2" "$3" "$4" \
        >"$1/asset_bundle.mf"
}

# maps: in internal storage, and an older copy in the /var area.
bundle "$internal/maps" 1.2.0 3 maps
bundle "$var_area/maps" 1.1.0 3 maps
# voices: only in the /var area; its "active" is a symlink to a content directory.
mkdir -p "$var_area/voices/content-2.0.1"
printf 'content_version: 2.0.1\ntype_version: 1\ntype_id: voices\n' \
    >"$var_area/voices/asset_bundle.mf"
ln -s content-2.0.1 "$var_area/voices/active"
# fonts: active content of type version 2 only.
bundle "$var_area/fonts" 5.0 2 fonts

echo "Sample layout (a private tmpfs over /var):"
(cd /var && find . -mindepth 1 | sort | sed 's|^\./|  /var/|')
echo
echo "Manifest of maps in internal storage ($internal/maps/asset_bundle.mf):"
sed 's/^/  /' "$internal/maps/asset_bundle.mf"
echo

# show EXPLANATION ARGS...: runs the tool and shows its output and exit code.
show() {
    local explanation=$1
    shift
    echo "# $explanation"
    echo "\$ asset-bundle $*"
    local output code=0
    output=$("$tool" "$@" 2>&1) || code=$?
    printf '%s\n' "$output" | sed 's/^/  /'
    echo "  (exit $code)"
    echo
}

show "maps lies in both areas: internal storage is asked first and answers." \
    active-dir maps 3
show "Its content version comes from the internal manifest, not the older /var copy." \
    active-version maps 3
show "voices is only in /var/asset_bundle; an 'active' symlink counts like a directory." \
    active-dir voices 1
show "The same look-up as JSON, one object per line for scripts." \
    active-version voices 1 --json
show "fonts has active content, but of type version 2: nothing qualifies for 3 (exit 1)." \
    active-dir fonts 3
show "Asked for type version 2, fonts answers." \
    active-version fonts 2
show "A bundle that is nowhere: exit 1, and null in the JSON form." \
    active-dir weather 1 --json
show "A type version must be a decimal number of 32 bits: exit 2." \
    active-dir maps 4294967296
