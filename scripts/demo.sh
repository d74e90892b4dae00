#!/usr/bin/env bash
# The asset-bundle service from end to end, in one command:
#
#   scripts/demo.sh
#
# Builds the project (cmake -S . -B build -G Ninja, when build/ is not
# configured yet, and cmake --build build),
# then, inside a private mount namespace with a private /var and a temporary
# runtime directory, shows two roads of a bundle:
#
#   1. a source folder: the reference server on a small sample source, an
#      application (asset-bundle watch) that registers a bundle, a check, the
#      new-content callback and the activation, the active-content queries;
#   2. the fleet's road: two versions published with asset-bundle-publish
#      (chunked), served by nginx over TLS on 127.0.0.1 with a certificate of
#      a CA the demo makes, a device server with that HTTPS source, the first
#      version downloaded whole, the second only in the chunks that changed,
#      with the status display, the activations and the queries.
#
# Nothing outside the namespace and a temporary directory is touched. Set
# ASSET_BUNDLE_DEMO_BUILD to use another build directory.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ASSET_BUNDLE_DEMO_BUILD:-$repo/build}"

if [[ -t 1 ]]; then
    say() { printf '\n\033[1m==> %s\033[0m\n' "$*"; }
else
    say() { printf '\n==> %s\n' "$*"; }
fi
indent() { sed 's/^/    /'; }
shown() { echo "    \$ $*"; }

if [[ "${1:-}" != "--inside-namespace" ]]; then
    bash "$repo/scripts/install-deps.sh"
    say "Building (cmake -S . -B ${build#"$repo"/} -G Ninja && cmake --build ${build#"$repo"/})"
    log="$(mktemp /tmp/asset-bundle-demo-build.XXXXXX)"
    # A build tree already configured is only brought up to date: configuring
    # it again would rebuild what depends on the configure time.
    configure=(cmake -S "$repo" -B "$build" -G Ninja -DASSET_BUNDLE_WERROR=ON)
    [[ ! -f "$build/CMakeCache.txt" ]] || configure=(true)
    if ! { "${configure[@]}" && cmake --build "$build"; } >"$log" 2>&1; then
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
publisher="$build/tools/publish/asset-bundle-publish"
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

work="$(mktemp -d /tmp/asset-bundle-demo.XXXXXX)"
# Every process the demo starts (started, stop PID), stopped in reverse order
# on the way out.
# shellcheck source=scripts/lib/started.sh
source "$repo/scripts/lib/started.sh"
# shellcheck source=scripts/lib/test-ca.sh
source "$repo/scripts/lib/test-ca.sh"
# shellcheck source=scripts/lib/nginx-config.sh
source "$repo/scripts/lib/nginx-config.sh"
cleanup() {
    stop_started
    rm -rf "$work"
}
trap cleanup EXIT

# Retries and reconnections of the library in tenths of a second.
export ASSET_BUNDLE_TIME_SCALE=0.05
export ASSET_BUNDLE_RUNTIME_DIR="$work/run"
# The origin is on this machine: no proxy in between.
export no_proxy=127.0.0.1 NO_PROXY=127.0.0.1

server_log="$work/server.log"
# wait_for SECONDS COMMAND...: runs COMMAND until it succeeds.
wait_for() {
    local tries=$(($1 * 20))
    shift
    while ! "$@" >/dev/null 2>&1; do
        tries=$((tries - 1))
        if ((tries <= 0)); then
            echo "    timed out waiting for: $*" >&2
            echo "    server log:" >&2
            indent <"$server_log" >&2
            exit 1
        fi
        sleep 0.05
    done
}
server_log_since() { tail -n +"$(($1 + 1))" "$server_log" | sed 's/^[0-9:.]* asset_bundle_api_server //' | indent; }
server_lines() { wc -l <"$server_log"; }

# start_server SETTINGS_FILE: the server in the background, until its socket
# answers.
start_server() {
    chmod 0644 "$1"  # the server reads no settings file others may write
    indent <"$1"
    : >"$server_log"
    "$server_bin" --config "$1" 2>"$server_log" &
    server_pid=$!
    started+=("$server_pid")
    wait_for 10 test -S "$ASSET_BUNDLE_RUNTIME_DIR/asset_bundle_api_server"
    server_log_since 0
}

# show_layout BUNDLE: the bundle's directory in the storage area.
show_layout() {
    (cd "/var/asset_bundle/$1" && find . | sort | sed 's|^\./||' | grep -v '^\.$' | while read -r entry; do
        if [[ -L "$entry" ]]; then echo "$entry -> $(readlink "$entry")"; else echo "$entry"; fi
    done) | indent
}

############################################################################
# 1. A source folder
############################################################################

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
start_server "$work/server.conf"

say "Before anything happens, the queries find no active content"
shown asset-bundle active-dir "$bundle" 1
"$tool" active-dir "$bundle" 1 2>&1 | indent || echo "    (exit $?: nothing active)"

say "An application with version 1.0 registers (asset-bundle watch ... --once)"
shown asset-bundle watch "$bundle" 1 --content-version 1.0 --activate 1 --once
mark=$(server_lines)
"$tool" watch "$bundle" 1 --content-version 1.0 --activate 1 --once >"$work/watch.out" 2>&1 &
watch_pid=$!
started+=("$watch_pid")
wait_for 10 grep -q "registers bundle \"$bundle\"" "$server_log"
server_log_since "$mark"

say "Asking the server to check for new content (asset-bundle check)"
shown asset-bundle check
mark=$(server_lines)
"$tool" check 2>&1 | indent
wait_for 10 grep -q "is active" "$server_log"
wait "$watch_pid" || true
stop "$watch_pid"
server_log_since "$mark"

say "What the application's new-content callback saw and answered"
indent <"$work/watch.out"
cat <<'TEXT' | indent
first_path    the new version, staged by the server under versions/
second_path   the bundle's active link: empty, since nothing was active yet
flag=true     the bundle had no active content before
answer=1      activated: the server made 2.0 active, and the watch,
              started with --once, then unregistered and ended
TEXT

say "The active-content queries now answer the new content"
shown asset-bundle active-dir "$bundle" 1
"$tool" active-dir "$bundle" 1 2>&1 | indent
shown asset-bundle active-version "$bundle" 1
"$tool" active-version "$bundle" 1 2>&1 | indent

say "The layout on disk"
show_layout "$bundle"
echo "    /var/asset_bundle/$bundle/active/icons/sun.txt: $(cat "/var/asset_bundle/$bundle/active/icons/sun.txt")"

say "Stopping the server"
stop "$server_pid"
tail -n 1 "$server_log" | sed 's/^[0-9:.]* asset_bundle_api_server //' | indent

############################################################################
# 2. The fleet's road: publisher, HTTPS origin, device
############################################################################

fleet="$work/fleet"
mkdir -p "$fleet"
bundle=maps
source_dir="$fleet/source/$bundle"
repository="$fleet/repository"

say "The fleet's road. The publisher makes a signing key (asset-bundle-publish keygen)"
mkdir -m 0700 "$fleet/publisher"
shown asset-bundle-publish keygen --out publisher/root
"$publisher" keygen --out "$fleet/publisher/root" | sed "s|$fleet/||g" | indent
echo "    (a fleet keeps root keys offline and publishes with an online key they"
echo "    name: docs/asset-bundle-publish.md; one key is enough for the demo)"

# show_repository: what the publisher wrote.
show_repository() {
    printf '    repository: metadata.json, metadata.json.sig, objects/ (%d files), chunks/ (%d files)\n' \
        "$(find "$repository/objects" -type f | wc -l)" "$(find "$repository/chunks" -type f | wc -l)"
}

# make_version VERSION: the bundle's source folder for VERSION, from the one
# before it when there is one.
make_version() {
    local dir="$source_dir/$1"
    mkdir -p "$dir"
    printf 'content_version: %s\ntype_version: 1\ntype_id: demo.maps\n' "$1" >"$dir/asset_bundle.mf"
    printf '{"style": "day", "version": "%s"}\n' "$1" >"$dir/style.json"
}

say "Version 1.0 of the bundle maps: an 8 MiB file of tiles and a style, published in chunks"
make_version 1.0
head -c $((8 << 20)) /dev/urandom >"$source_dir/1.0/tiles.bin"
(cd "$fleet/source" && find . -type f | sort | sed 's|^\./||' | while read -r f; do
    printf '%-24s %9d bytes\n' "$f" "$(stat -c %s "$f")"
done) | indent
shown asset-bundle-publish publish --key publisher/root.key --out repository --format 2 source
"$publisher" publish --key "$fleet/publisher/root.key" --out "$repository" --format 2 "$fleet/source" |
    sed "s|$fleet/||g" | indent
show_repository

say "An origin: nginx serving the repository over TLS on 127.0.0.1, with a certificate of a CA made here"
mkdir -m 0700 "$fleet/origin" "$fleet/origin/temp"
make_test_ca "$fleet/origin" demo 1
openssl x509 -in "$fleet/origin/origin.crt" -noout -subject -issuer -ext subjectAltName | indent

# start_origin PORT: nginx on 127.0.0.1:PORT; fails when it cannot listen there.
start_origin() {
    local o="$fleet/origin"
    nginx_config "$o" '$request_uri $status $body_bytes_sent' "
    server {
        listen 127.0.0.1:$1 ssl http2;
        ssl_certificate $o/origin.crt;
        ssl_certificate_key $o/origin.key;
        root $repository;
    }" >"$o/nginx.conf"
    "$nginx_bin" -p "$o" -c "$o/nginx.conf" -e "$o/error.log" -g 'daemon off;' >"$o/nginx.out" 2>&1 &
    nginx_pid=$!
    local tries
    for ((tries = 0; tries < 100; tries++)); do
        if curl -sSf --cacert "$o/ca.crt" -o /dev/null "https://127.0.0.1:$1/metadata.json" 2>/dev/null; then
            started+=("$nginx_pid")
            return 0
        fi
        kill -0 "$nginx_pid" 2>/dev/null || break  # the port was taken
        sleep 0.05
    done
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    return 1
}
origin_started=false
for _ in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 40000))
    if start_origin "$port"; then origin_started=true; break; fi
done
$origin_started || { cat "$fleet/origin/error.log" "$fleet/origin/nginx.out" >&2; exit 1; }
origin="https://127.0.0.1:$port"
shown curl --cacert ca.crt "$origin/metadata.json"
curl -sSf --cacert "$fleet/origin/ca.crt" "$origin/metadata.json" | tr -d ' \n' |
    sed -E 's/"[0-9a-f]{64}"/"..."/g; s/,"/, "/g' | fold -s -w 76 | indent
echo

# origin_transfers SINCE_LINE: what nginx sent after its access log's line SINCE_LINE.
origin_lines() { wc -l <"$fleet/origin/access.log"; }
origin_transfers() {
    tail -n +"$(($1 + 1))" "$fleet/origin/access.log" | awk '
        $1 ~ /^\/chunks\// { chunks++; chunk_bytes += $3; next }
        { other++; other_bytes += $3 }
        END { printf "%d chunk(s), %d bytes; metadata and lists: %d file(s), %d bytes\n",
                     chunks, chunk_bytes, other, other_bytes }'
}

say "The device: its server with the HTTPS source, the publisher's key as its root of trust"
mkdir -m 0755 "$fleet/trusted_keys"
cp "$fleet/publisher/root.pub" "$fleet/trusted_keys/"
chmod 0644 "$fleet/trusted_keys/root.pub"  # root's, writable by no one else
cat >"$fleet/server.conf" <<CONF
source = $origin
ca_file = $fleet/origin/ca.crt
trusted_keys = $fleet/trusted_keys
CONF
start_server "$fleet/server.conf"

say "The status display follows the bundle (asset-bundle status --follow, in the background)"
shown asset-bundle status --follow
"$tool" status --follow >"$fleet/status.out" 2>&1 &
status_pid=$!
started+=("$status_pid")
echo "    (its lines are shown after each download)"
status_shown=0
status_since() {
    tail -n +"$((status_shown + 1))" "$fleet/status.out" | sed -E 's/ (last_error_time|speed)=[^ ]*//g' | indent
    status_shown=$(wc -l <"$fleet/status.out")
}

say "An application of the device registers maps with no version yet (asset-bundle watch)"
shown asset-bundle watch "$bundle" 1 --activate 1
mark=$(server_lines)
"$tool" watch "$bundle" 1 --activate 1 >"$fleet/watch.out" 2>&1 &
watch_pid=$!
started+=("$watch_pid")
wait_for 10 grep -q "registers bundle \"$bundle\"" "$server_log"
server_log_since "$mark"

# fetch VERSION: asks for a check and waits until VERSION is active.
fetch() {
    shown asset-bundle check
    mark=$(server_lines)
    origin_mark=$(origin_lines)
    "$tool" check 2>&1 | indent
    wait_for 30 grep -q "bundle \"$bundle\": \"$1\" is active" "$server_log"
    server_log_since "$mark"
    wait_for 10 grep -q "state=active version=$1 " "$fleet/status.out"
}

say "A check: the device fetches the metadata, checks its signature, downloads 1.0 and activates it"
fetch 1.0
echo "    what the origin sent: $(origin_transfers "$origin_mark")"
echo "    the status display meanwhile:"
status_since

say "Version 2.0: 64 KiB of the tiles change, and the style; the publisher writes only the new chunks"
make_version 2.0
cp "$source_dir/1.0/tiles.bin" "$source_dir/2.0/tiles.bin"
head -c $((64 << 10)) /dev/urandom |
    dd of="$source_dir/2.0/tiles.bin" bs=1024 seek=$((4 << 10)) conv=notrunc status=none
shown asset-bundle-publish publish --key publisher/root.key --out repository --format 2 source
"$publisher" publish --key "$fleet/publisher/root.key" --out "$repository" --format 2 "$fleet/source" |
    sed "s|$fleet/||g" | indent
show_repository

say "The next check: the device downloads only the chunks it does not hold"
fetch 2.0
echo "    what the origin sent: $(origin_transfers "$origin_mark")"
echo "    (of 8 MiB of tiles, 64 KiB changed: the chunks around the change travel)"
echo "    the status display meanwhile:"
status_since

say "The status display and the active-content queries now"
shown asset-bundle status
"$tool" status 2>&1 | indent
shown asset-bundle active-dir "$bundle" 1
"$tool" active-dir "$bundle" 1 2>&1 | indent
shown asset-bundle active-version "$bundle" 1
"$tool" active-version "$bundle" 1 2>&1 | indent
shown cmp "/var/asset_bundle/$bundle/active/tiles.bin" "source/$bundle/2.0/tiles.bin"
cmp "/var/asset_bundle/$bundle/active/tiles.bin" "$source_dir/2.0/tiles.bin" && echo "    the same bytes"

say "What the application's new-content callback saw and answered, twice"
stop "$watch_pid"
grep -v '^asset-bundle:' "$fleet/watch.out" | indent
cat <<'TEXT' | indent
1.0           first_path is the staged version, second_path empty and
              flag=true: nothing was active before
2.0           second_path is the bundle's active link, which led to 1.0
              until the answer 1 made the server switch it to 2.0
TEXT

say "The layout on disk: the previous version stays beside the active one"
show_layout "$bundle"

say "Stopping the device's server and the origin"
stop "$status_pid"
stop "$server_pid"
tail -n 1 "$server_log" | sed 's/^[0-9:.]* asset_bundle_api_server //' | indent
stop "$nginx_pid"
say "Done"
