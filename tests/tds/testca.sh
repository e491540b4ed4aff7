#!/bin/bash
# Certificates for the TDS fixture server's TLS, made fresh with openssl into
# a directory of the caller's choosing; nothing is read from or written to
# the system's certificate store.
#
#   testca.sh DIR      (DIR is created if missing)
#
# writes, all PEM:
#   DIR/ca.pem                  the test CA; a client that trusts it trusts:
#   DIR/localhost.pem, .key     for DNS:localhost and IP:127.0.0.1
#   DIR/otherhost.pem, .key     for DNS:db.elsewhere.test only (right CA,
#                               wrong host name)
#   DIR/selfsigned.pem, .key    for localhost, signed by itself: the usual
#                               intranet server that no CA vouches for
# and, from the test CA, for localhost, each wrong in one way only:
#   DIR/clientonly.pem, .key    extended key usage clientAuth only
#   DIR/rsa1024.pem, .key       an RSA key of 1024 bits
#   DIR/cnonly.pem, .key        the host in the subject's CN, no subjectAltName
# and one that is right without saying what it is for:
#   DIR/noeku.pem, .key         no extended key usage at all
# and for the TLS policy's edges, from the test CA:
#   DIR/ec224.pem, .key         for localhost, an elliptic-curve key of 224
#                               bits (P-224); the others' are P-256
#   DIR/rsa2048.pem, .key       for localhost, an RSA key of 2048 bits
#   DIR/wildcard.pem, .key      for DNS:*.korvalun.localhost
#   DIR/wildpartial.pem, .key   for DNS:d*.korvalun.localhost (a partial label)
#   DIR/wildbroad.pem, .key     for DNS:*.localhost (one label after the star)
#   DIR/wildinner.pem, .key     for DNS:db.*.localhost (not the left-most label)
#   DIR/dh.pem                  DH parameters (RFC 7919's ffdhe2048), for DHE
# Keys are unencrypted and readable by the owner only. Certificates last two
# days, so a clock that is a little off does not matter and nothing made here
# is worth keeping.
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: testca.sh DIR" >&2; exit 2; }
dir=$1
command -v openssl >/dev/null || { echo "testca.sh: openssl not found (install openssl)" >&2; exit 1; }
mkdir -p "$dir"
cd "$dir"
umask 077

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

key ca.key
openssl req -x509 -new -key ca.key -sha256 -days 2 -subj "/O=Korvalun tests/CN=Korvalun Test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -out ca.pem

# leaf NAME SUBJECT-CN SAN [EKU [KEY-COMMAND]]: SAN or EKU "-" leaves it out
leaf() {
    ${5:-key} "$1.key"
    openssl req -new -key "$1.key" -subj "/O=Korvalun tests/CN=$2" -out "$1.csr"
    {
        printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n'
        [ "${4:-serverAuth}" = - ] || printf 'extendedKeyUsage=%s\n' "${4:-serverAuth}"
        [ "$3" = - ] || printf 'subjectAltName=%s\n' "$3"
    } >"$1.ext"
    openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -sha256 -days 2 \
        -extfile "$1.ext" -out "$1.pem" 2>/dev/null
    rm -f "$1.csr" "$1.ext"
}
leaf localhost localhost "DNS:localhost,IP:127.0.0.1"
leaf otherhost db.elsewhere.test "DNS:db.elsewhere.test"
rsa1024() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "$1" 2>/dev/null; }
leaf clientonly localhost "DNS:localhost,IP:127.0.0.1" clientAuth
leaf rsa1024 localhost "DNS:localhost,IP:127.0.0.1" serverAuth rsa1024
leaf cnonly localhost - serverAuth
leaf noeku localhost "DNS:localhost,IP:127.0.0.1" -
ec224() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-224 -out "$1" 2>/dev/null; }
rsa2048() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null; }
leaf ec224 localhost "DNS:localhost,IP:127.0.0.1" serverAuth ec224
leaf rsa2048 localhost "DNS:localhost,IP:127.0.0.1" serverAuth rsa2048
leaf wildcard "*.korvalun.localhost" "DNS:*.korvalun.localhost"
leaf wildpartial "d*.korvalun.localhost" "DNS:d*.korvalun.localhost"
leaf wildbroad "*.localhost" "DNS:*.localhost"
leaf wildinner "db.*.localhost" "DNS:db.*.localhost"
openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out dh.pem 2>/dev/null

key selfsigned.key
openssl req -x509 -new -key selfsigned.key -sha256 -days 2 -subj "/O=Korvalun tests/CN=localhost" \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -addext "extendedKeyUsage=serverAuth" \
    -out selfsigned.pem

rm -f ca.srl
chmod 644 ./*.pem
