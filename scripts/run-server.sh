#!/usr/bin/env bash
# Installs what the sync server needs on Debian 12, builds korvel-server in
# Release and starts it. Without arguments it serves plain HTTP on
# 127.0.0.1:8787 with its database in build/korvel-server.sqlite; any
# arguments replace those, for example
#   bash scripts/run-server.sh --listen 0.0.0.0:443 --database /srv/korvel.sqlite \
#     --tls-cert cert.pem --tls-key key.pem
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh run
cmake --preset product
cmake --build --preset product --target korvel-server -j"$(nproc)"

if [ $# -eq 0 ]; then
  set -- --listen 127.0.0.1:8787 --database "$root/build/korvel-server.sqlite"
fi
exec "$root/build/product/bin/korvel-server" "$@"
