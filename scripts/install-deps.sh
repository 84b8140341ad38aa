#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the test services need (with --bench,
# those of `make bench` too).
# Idempotent: asks apt only for what is missing, and updates the index only then.
set -euo pipefail

packages=(
  build-essential cmake ninja-build lld pkg-config ccache
  libboost1.81-dev libboost-url1.81-dev libboost-context1.81-dev libnghttp2-dev libssl-dev
  libtomlplusplus-dev nlohmann-json3-dev libsqlite3-dev libpq-dev libmariadb-dev
  libhiredis-dev libargon2-dev libcurl4-openssl-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev clang-16 libclang-rt-16-dev
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  openssl curl sqlite3 postgresql mariadb-server redis-server
  chromium chromium-driver python3-selenium python3-jsonschema python3-yaml
  prometheus lintian dpkg-dev fakeroot systemd file binutils
  python3-cryptography python3-jwt nginx-light nodejs
)
# npm fetches the reference's linter (scripts/install-redocly.sh); a Node.js that brings its own
# npm needs no Debian one, which would conflict with it.
command -v npm >/dev/null || packages+=(npm)
# --bench: also the load and reference tools of the benchmarks (wrk for the HTTP/1.1 loads,
# h2load for HTTP/2 and TLS, the Argon2 command line tool; nginx, which they compare the HTTP
# ceiling with, is a test package, and taskset, which pins wrk, comes with util-linux).
[ "${1:-}" = "--bench" ] && packages+=(wrk argon2 nghttp2-client)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
# Package scripts must not start the database servers: tests run their own instances.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee /usr/sbin/policy-rc.d >/dev/null
  "${sudo[@]}" chmod +x /usr/sbin/policy-rc.d
  trap '"${sudo[@]}" rm -f /usr/sbin/policy-rc.d' EXIT
fi
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
