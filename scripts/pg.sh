# PostgreSQL helpers for scripts/test and scripts/serve (sourced, not run).
# initdb refuses to run as root: as root every server command runs as the postgres user.

pg_bindir() {
    local dir
    dir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
    if [ -z "$dir" ]; then
        echo "PostgreSQL server binaries not found under /usr/lib/postgresql" >&2
        return 1
    fi
    echo "$dir"
}

pg_as_owner() {
    if [ "$(id -u)" -eq 0 ]; then
        runuser -u postgres -- "$@"
    else
        "$@"
    fi
}

# pg_prepare_dir DIR: creates DIR for the server's owner.
pg_prepare_dir() {
    mkdir -p "$1"
    if [ "$(id -u)" -eq 0 ]; then chown postgres:postgres "$1"; fi
    chmod 700 "$1"
}

# pg_create_cluster DATADIR: a cluster with trust authentication over the Unix socket only.
pg_create_cluster() {
    pg_prepare_dir "$1"
    pg_as_owner "$(pg_bindir)/initdb" -D "$1" -U postgres -A trust -E UTF8 --locale=C >/dev/null
}

# pg_start DATADIR SOCKETDIR: no TCP listener; the socket in SOCKETDIR, port 5432.
pg_start() {
    pg_prepare_dir "$2"
    if [ "$(id -u)" -eq 0 ]; then chmod 755 "$2"; fi
    pg_as_owner "$(pg_bindir)/pg_ctl" -D "$1" -l "$1/server.log" -w -t 60 \
        -o "-c listen_addresses='' -c unix_socket_directories='$2' -c port=5432 -c fsync=off -c max_connections=300" \
        start >/dev/null
}

pg_is_running() {
    pg_as_owner "$(pg_bindir)/pg_ctl" -D "$1" status >/dev/null 2>&1
}

pg_stop() {
    if [ -d "$1" ] && pg_is_running "$1"; then
        pg_as_owner "$(pg_bindir)/pg_ctl" -D "$1" -m fast -w stop >/dev/null
    fi
}
