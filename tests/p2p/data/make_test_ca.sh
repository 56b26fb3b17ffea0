#!/usr/bin/env bash
# Makes a throw-away test CA and a server certificate signed by it:
#   make_test_ca.sh <dir> <subjectAltName list, e.g. IP:127.0.0.1,DNS:helper.test>
# Writes <dir>/ca.pem, <dir>/server.key and <dir>/server.pem. Keys never leave <dir>.
set -euo pipefail
dir=$1
san=$2
cd "$dir"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout ca.key -out ca.pem -days 2 -subj /CN=halvo-test-ca \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout server.key -out server.csr -subj /CN=halvo-test-server 2>/dev/null
printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\n' "$san" > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
  -out server.pem -days 2 -extfile server.ext 2>/dev/null
rm -f server.csr ca.srl server.ext
