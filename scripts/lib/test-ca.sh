# shellcheck shell=bash
# Sourced by scripts that run a local HTTPS origin (scripts/demo.sh,
# scripts/bench-delivery.sh).
#
# make_test_ca DIR LABEL DAYS: a certificate authority "asset-bundle LABEL CA"
# and a certificate for 127.0.0.1 signed by it, made with openssl in DIR:
# ca.crt (what clients trust), origin.crt and origin.key (what the origin
# serves), valid DAYS days. On failure it prints openssl's log and returns 1.
make_test_ca() {
    local dir=$1 label=$2 days=$3
    (
        cd "$dir"
        openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key \
            -out ca.crt -days "$days" -subj "/CN=asset-bundle $label CA" \
            -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
        openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
            -keyout origin.key -out origin.csr -subj "/CN=127.0.0.1"
        printf 'basicConstraints = critical, CA:FALSE\nkeyUsage = critical, digitalSignature\n%s\n%s\n' \
            'extendedKeyUsage = serverAuth' 'subjectAltName = IP:127.0.0.1' >origin.ext
        openssl x509 -req -in origin.csr -CA ca.crt -CAkey ca.key -set_serial 1 -days "$days" \
            -extfile origin.ext -out origin.crt
    ) >"$dir/openssl.log" 2>&1 || { cat "$dir/openssl.log" >&2; return 1; }
}
