#!/bin/sh
# Test certificates for the local portal: a test root, a portal certificate signed by it, one for
# another name, a self-signed one, and an unrelated root.  Usage: make_certs.sh OUTDIR
set -eu
out=$1
mkdir -p "$out"
cd "$out"
portal=kv-portal.wolkenbucht.orvantek.studio

key() { openssl ecparam -name prime256v1 -genkey -noout -out "$1" 2>/dev/null; }

root() {  # root NAME CN
  key "$1.key"
  openssl req -x509 -new -key "$1.key" -sha256 -days 3650 -subj "/CN=$2" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    -out "$1.pem" 2>/dev/null
}

leaf() {  # leaf NAME SAN
  key "$1.key"
  openssl req -new -key "$1.key" -subj "/CN=$1" -out "$1.csr" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n' "$2" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -sha256 -days 3650 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

root ca "Vellor Test Root"
root other-ca "Unrelated Test Root"
leaf portal "DNS:$portal,DNS:other.test,IP:127.0.0.1"
leaf wrong "DNS:wrong.test"
key self.key
openssl req -x509 -new -key self.key -sha256 -days 3650 -subj "/CN=$portal" \
  -addext "subjectAltName=DNS:$portal" -out self.pem 2>/dev/null
touch stamp
