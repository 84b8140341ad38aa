#!/usr/bin/env bash
# Prepares what `make run` needs beside the binary, in the git-ignored dev-keys/ directory:
# development key pairs (PKCS#8 P-256) and a random password for the first start's "admin"
# administrator of realm "_". Existing files are kept. Never use them in production.
set -euo pipefail
cd "$(dirname "$0")/.."
# Everything made here is the owner's alone from its first byte.
umask 077
mkdir -p dev-keys
chmod 700 dev-keys

make_key_pair() {
  local name=$1
  [ -s "dev-keys/${name}_private.pem" ] && [ -s "dev-keys/${name}_public.pem" ] && return 0
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "dev-keys/${name}_private.pem" 2>/dev/null
  openssl pkey -in "dev-keys/${name}_private.pem" -pubout -out "dev-keys/${name}_public.pem" 2>/dev/null
  echo "Generated development key pair dev-keys/${name}_*.pem"
}

make_key_pair session
make_key_pair certificate
# Keys made by an older version of this script were readable by all.
chmod 600 dev-keys/*.pem

if [ ! -s dev-keys/initial-admin-password ]; then
  openssl rand -base64 18 > dev-keys/initial-admin-password
  echo "Generated the first start's administrator password: dev-keys/initial-admin-password"
fi
