#!/usr/bin/env bash
# Starts throw-away PostgreSQL, MariaDB and Redis servers on loopback for the tests.
#   scripts/test-services.sh start DIR   starts them with their data in DIR and writes DIR/env
#                                         (export lines with the connection URLs)
#   scripts/test-services.sh stop DIR    stops them and removes DIR
set -euo pipefail

action=${1:?start or stop}
dir=${2:?directory}

# A loopback port on which nothing answers, below the kernel's range for the local ports of
# outgoing connections: one of those taking the port before the server binds it fails the start.
free_port() {
  local low port
  low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  while :; do
    port=$((10000 + RANDOM % (low - 10000)))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
}

# Database servers refuse to run as root: run them as their package's service user then.
as_service_user() {
  local user=$1; shift
  if [ "$(id -u)" -eq 0 ]; then runuser -u "$user" -- "$@"; else "$@"; fi
}

wait_for() {
  local what=$1; shift
  for _ in $(seq 1 100); do "$@" >/dev/null 2>&1 && return 0; sleep 0.2; done
  echo "test-services: $what did not start" >&2
  return 1
}

start() {
  mkdir -p "$dir"
  chmod 755 "$dir"
  local pg_bin
  pg_bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)

  local pg_port mysql_port redis_port
  pg_port=$(free_port); mysql_port=$(free_port); redis_port=$(free_port)

  # PostgreSQL: trust on loopback; the tests log in as user sentrel with a password.
  mkdir -p "$dir/pg"
  [ "$(id -u)" -eq 0 ] && chown postgres: "$dir/pg"
  as_service_user postgres "$pg_bin/initdb" -D "$dir/pg/data" -U postgres -A trust >/dev/null
  as_service_user postgres "$pg_bin/pg_ctl" -D "$dir/pg/data" -l "$dir/pg/log" -w \
    -o "-c listen_addresses=127.0.0.1 -p $pg_port -k $dir/pg -c fsync=off" start >/dev/null \
    || { tail -n 20 "$dir/pg/log" >&2; return 1; }
  as_service_user postgres "$pg_bin/psql" -h 127.0.0.1 -p "$pg_port" -U postgres -q \
    -c "CREATE USER sentrel PASSWORD 'sentrel' SUPERUSER" -c "CREATE DATABASE sentrel OWNER sentrel" >/dev/null

  # MariaDB
  mkdir -p "$dir/mysql"
  [ "$(id -u)" -eq 0 ] && chown mysql: "$dir/mysql"
  # Its own temporary directory: a MariaDB server starting deletes every "#sql" file there, which
  # in a shared /tmp takes the temporary tables of another server setting itself up.
  as_service_user mysql mariadb-install-db --no-defaults --datadir="$dir/mysql/data" --tmpdir="$dir/mysql" \
    --auth-root-authentication-method=normal --skip-test-db >/dev/null 2>&1
  as_service_user mysql sh -c "mariadbd --no-defaults --datadir='$dir/mysql/data' --tmpdir='$dir/mysql' --socket='$dir/mysql/sock' \
    --port=$mysql_port --bind-address=127.0.0.1 --skip-name-resolve --pid-file='$dir/mysql/pid' \
    --innodb-flush-log-at-trx-commit=0 >'$dir/mysql/log' 2>&1 &"
  wait_for MariaDB mariadb --no-defaults -S "$dir/mysql/sock" -u root -e 'SELECT 1'
  mariadb --no-defaults -S "$dir/mysql/sock" -u root -e \
    "CREATE DATABASE sentrel; CREATE USER 'sentrel'@'127.0.0.1' IDENTIFIED BY 'sentrel';
     GRANT ALL ON *.* TO 'sentrel'@'127.0.0.1'; FLUSH PRIVILEGES;"

  # Redis
  mkdir -p "$dir/redis"
  redis-server --bind 127.0.0.1 --port "$redis_port" --save '' --appendonly no --daemonize yes \
    --dir "$dir/redis" --pidfile "$dir/redis/pid" --logfile "$dir/redis/log"
  wait_for Redis redis-cli -p "$redis_port" ping

  cat >"$dir/env" <<ENV
export SENTREL_TEST_POSTGRES_URL=postgres://sentrel:sentrel@127.0.0.1:$pg_port/sentrel
export SENTREL_TEST_MYSQL_URL=mysql://sentrel:sentrel@127.0.0.1:$mysql_port/sentrel
export SENTREL_TEST_REDIS_URL=redis://127.0.0.1:$redis_port
ENV
}

stop() {
  [ -d "$dir" ] || return 0
  local pg_bin
  pg_bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
  [ -d "$dir/pg/data" ] && as_service_user postgres "$pg_bin/pg_ctl" -D "$dir/pg/data" -m immediate stop >/dev/null 2>&1 || true
  [ -f "$dir/mysql/pid" ] && kill "$(cat "$dir/mysql/pid")" 2>/dev/null || true
  [ -f "$dir/redis/pid" ] && kill "$(cat "$dir/redis/pid")" 2>/dev/null || true
  sleep 0.5
  rm -rf "$dir"
}

case "$action" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
