#!/usr/bin/env bash
# Refreshes admin-ui/vendor/ from the npm registry: each package at its pinned version, its
# tarball checked against the pinned integrity (which must also be what the registry states
# now), and only the files the console loads copied out, with the package's licence. The
# result is committed, so a checkout needs no network; run this only to change a version.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
vendor="$root/admin-ui/vendor"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# name version integrity destination files...
packages=(
  "htm 3.1.1 sha512-983Vyg8NwUE7JkZ6NmOqpCZ+sh1bKv2iYTlUkzlWmA5JD2acKoxd4KVxbMmxX/85mtfdnDmTFoNKcg5DGAvxNQ== htm preact/standalone.module.js LICENSE"
  # Only for its licence: htm's standalone module bundles Preact.
  "preact 10.28.2 sha512-lbteaWGzGHdlIuiJ0l2Jq454m6kcpI1zNje6d8MlGAFlYvP2GO4ibnat7P74Esfz4sPTdM6UxtTwh/d3pwM9JA== preact LICENSE"
  "qrcode-generator 2.0.4 sha512-mZSiP6RnbHl4xL2Ap5HfkjLnmxfKcPWpWe/c+5XxCuetEenqmNFf1FH/ftXPCtFG5/TDobjsjz6sSNL0Sr8Z9g== qrcode-generator dist/qrcode.mjs"
  "swagger-ui-dist 5.36.0 sha512-Lt6/Kb0gXmLdiabLhvso4VdJP9V7qJWB0zh0gzeXUV3+CMOTzMmvpJRSXN7EAjfwixwmoi9ezDbLHiexC7lA9A== swagger-ui swagger-ui-bundle.js swagger-ui-bundle.js.LICENSE.txt swagger-ui.css LICENSE NOTICE"
)

# The sha512 integrity string of a file, as npm writes it.
integrity_of() { printf 'sha512-%s' "$(openssl dgst -sha512 -binary "$1" | base64 -w0)"; }

manifest="$work/MANIFEST"
echo "# Written by scripts/vendor-frontend.sh: package, version, tarball integrity, then each file's SHA-256." > "$manifest"
for entry in "${packages[@]}"; do
  read -r name version integrity destination files <<<"$entry"
  registry=$(npm view "$name@$version" dist.integrity)
  if [ "$registry" != "$integrity" ]; then
    echo "$name@$version: the registry states $registry, pinned is $integrity" >&2; exit 1
  fi
  tarball=$(cd "$work" && npm pack --silent "$name@$version")
  if [ "$(integrity_of "$work/$tarball")" != "$integrity" ]; then
    echo "$name@$version: the downloaded tarball does not match its integrity $integrity" >&2; exit 1
  fi
  mkdir -p "$work/$name" && tar -xzf "$work/$tarball" -C "$work/$name"
  rm -rf "${vendor:?}/$destination.new" && mkdir -p "$vendor/$destination.new"
  echo "$name $version $integrity" >> "$manifest"
  for file in $files; do
    cp "$work/$name/package/$file" "$vendor/$destination.new/$(basename "$file")"
  done
  # qrcode-generator ships no licence file: its licence is the header of its source.
  if [ "$name" = qrcode-generator ]; then
    sed -n '1,16p' "$work/$name/package/dist/qrcode.mjs" > "$vendor/$destination.new/LICENSE"
  fi
  (cd "$vendor/$destination.new" && sha256sum -- * | sed "s|  |  $destination/|") >> "$manifest"
done
for entry in "${packages[@]}"; do
  read -r _ _ _ destination _ <<<"$entry"
  rm -rf "${vendor:?}/$destination" && mv "$vendor/$destination.new" "$vendor/$destination"
done
cp "$manifest" "$vendor/MANIFEST"
echo "admin-ui/vendor/ refreshed; check it with: (cd admin-ui/vendor && grep -v '^#' MANIFEST | awk 'NF==2' | sha256sum -c)"
