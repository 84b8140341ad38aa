#!/usr/bin/env bash
# Prepares what `make run` needs beside the binary: development key pairs (PKCS#8 P-256) in the
# git-ignored dev-keys/ directory. Existing keys are kept. Never use these keys in production.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p dev-keys
chmod 700 dev-keys

make_key_pair() {
  local name=$1
  [ -s "dev-keys/${name}_private.pem" ] && [ -s "dev-keys/${name}_public.pem" ] && return 0
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "dev-keys/${name}_private.pem" 2>/dev/null
  chmod 600 "dev-keys/${name}_private.pem"
  openssl pkey -in "dev-keys/${name}_private.pem" -pubout -out "dev-keys/${name}_public.pem" 2>/dev/null
  echo "Generated development key pair dev-keys/${name}_*.pem"
}

make_key_pair session
make_key_pair certificate
