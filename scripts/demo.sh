#!/usr/bin/env bash
# The asset-bundle service from end to end, in one command:
#
#   scripts/demo.sh
#
# Builds the project (cmake -S . -B build -G Ninja && cmake --build build),
# then, inside a private mount namespace with a private /var and a temporary
# runtime directory, starts the reference server on a small sample content
# source, lets an application (asset-bundle watch) register a bundle, asks
# for a check, shows the new-content callback and the activation, and prints
# what the active-content queries answer. Nothing outside the namespace and
# a temporary directory is touched. Set ASSET_BUNDLE_DEMO_BUILD to use
# another build directory.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ASSET_BUNDLE_DEMO_BUILD:-$repo/build}"

if [[ -t 1 ]]; then
    say() { printf '\n\033[1m==> %s\033[0m\n' "$*"; }
else
    say() { printf '\n==> %s\n' "$*"; }
fi
indent() { sed 's/^/    /'; }

if [[ "${1:-}" != "--inside-namespace" ]]; then
    bash "$repo/scripts/install-deps.sh"
    say "Building (cmake -S . -B ${build#"$repo"/} -G Ninja && cmake --build ${build#"$repo"/})"
    log="$(mktemp /tmp/asset-bundle-demo-build.XXXXXX)"
    if ! { cmake -S "$repo" -B "$build" -G Ninja -DASSET_BUNDLE_WERROR=ON && cmake --build "$build"; } >"$log" 2>&1; then
        tail -n 40 "$log"
        echo "The build failed; the full log is in $log." >&2
        exit 1
    fi
    rm -f "$log"
    echo "    built in $build"
    say "Entering a private mount namespace with an empty /var"
    if [[ "$(id -u)" == 0 ]]; then
        exec unshare -m --propagation private "$0" --inside-namespace "$build"
    else
        exec unshare -rm --propagation private "$0" --inside-namespace "$build"
    fi
fi

build="$2"
mount -t tmpfs -o mode=0755 tmpfs /var
server_bin="$build/server/asset_bundle_api_server"
tool="$build/tools/asset-bundle"

work="$(mktemp -d /tmp/asset-bundle-demo.XXXXXX)"
server_pid=""
watch_pid=""
cleanup() {
    if [[ -n "$watch_pid" ]]; then kill "$watch_pid" 2>/dev/null || true; fi
    if [[ -n "$server_pid" ]]; then
        kill -TERM "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# Retries and reconnections of the library in tenths of a second.
export ASSET_BUNDLE_TIME_SCALE=0.05
export ASSET_BUNDLE_RUNTIME_DIR="$work/run"

# wait_for SECONDS COMMAND...: runs COMMAND until it succeeds.
wait_for() {
    local tries=$(($1 * 20))
    shift
    while ! "$@" >/dev/null 2>&1; do
        tries=$((tries - 1))
        if ((tries <= 0)); then
            echo "    timed out waiting for: $*" >&2
            echo "    server log:" >&2
            indent <"$work/server.log" >&2
            exit 1
        fi
        sleep 0.05
    done
}

server_log_since() { tail -n +"$(($1 + 1))" "$work/server.log" | sed 's/^[0-9:.]* asset_bundle_api_server //' | indent; }
server_lines() { wc -l <"$work/server.log"; }

say "A content source with two versions of the bundle weather-icons"
bundle=weather-icons
for version in 1.0 2.0; do
    dir="$work/source/$bundle/$version"
    mkdir -p "$dir/icons"
    printf 'content_version: %s\ntype_version: 1\ntype_id: demo.icons\n' "$version" >"$dir/asset_bundle.mf"
    printf 'sun, version %s\n' "$version" >"$dir/icons/sun.txt"
done
(cd "$work/source" && find . -type f | sort | sed 's|^\./||') | indent

say "Starting asset_bundle_api_server (socket in $ASSET_BUNDLE_RUNTIME_DIR) with this settings file"
printf 'source = %s\nstate_dir = %s\n' "$work/source" "$work/state" >"$work/server.conf"
chmod 0644 "$work/server.conf"  # the server reads no file others may write
indent <"$work/server.conf"
"$server_bin" --config "$work/server.conf" 2>"$work/server.log" &
server_pid=$!
wait_for 10 test -S "$ASSET_BUNDLE_RUNTIME_DIR/asset_bundle_api_server"
server_log_since 0

say "Before anything happens, the queries find no active content"
echo "    \$ asset-bundle active-dir $bundle 1"
"$tool" active-dir "$bundle" 1 2>&1 | indent || echo "    (exit $?: nothing active)"

say "An application with version 1.0 registers (asset-bundle watch ... --once)"
echo "    \$ asset-bundle watch $bundle 1 --content-version 1.0 --activate 1 --once"
mark=$(server_lines)
"$tool" watch "$bundle" 1 --content-version 1.0 --activate 1 --once >"$work/watch.out" 2>&1 &
watch_pid=$!
wait_for 10 grep -q "registers bundle \"$bundle\"" "$work/server.log"
server_log_since "$mark"

say "Asking the server to check for new content (asset-bundle check)"
echo "    \$ asset-bundle check"
mark=$(server_lines)
"$tool" check 2>&1 | indent
wait_for 10 grep -q "is active" "$work/server.log"
wait "$watch_pid" || true
watch_pid=""
server_log_since "$mark"

say "What the application's new-content callback saw and answered"
indent <"$work/watch.out"
cat <<'TEXT' | indent
first_path    the new version, staged by the server under versions/
second_path   the active content before it: none yet, so empty
flag=true     the bundle had no active content before
answer=1      activated: the server made 2.0 active, and the watch,
              started with --once, then unregistered and ended
TEXT

say "The active-content queries now answer the new content"
echo "    \$ asset-bundle active-dir $bundle 1"
"$tool" active-dir "$bundle" 1 2>&1 | indent
echo "    \$ asset-bundle active-version $bundle 1"
"$tool" active-version "$bundle" 1 2>&1 | indent

say "The layout on disk"
asset_dir="/var/asset_bundle/$bundle"
(cd "$asset_dir" && find . | sort | sed 's|^\./||' | grep -v '^\.$' | while read -r entry; do
    if [[ -L "$entry" ]]; then echo "$entry -> $(readlink "$entry")"; else echo "$entry"; fi
done) | indent
echo "    $asset_dir/active/icons/sun.txt: $(cat "$asset_dir/active/icons/sun.txt")"

say "Stopping the server"
kill -TERM "$server_pid"
wait "$server_pid" || true
server_pid=""
tail -n 1 "$work/server.log" | sed 's/^[0-9:.]* asset_bundle_api_server //' | indent
say "Done"
