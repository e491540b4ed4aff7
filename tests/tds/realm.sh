#!/bin/bash
# A throw-away Kerberos realm on loopback for the TDS fixture server and its
# clients.  Everything lives in one directory of the caller's choosing; the
# system's /etc/krb5.conf and /etc/krb5kdc are never read or written, because
# every tool is pointed at private files through KRB5_CONFIG and
# KRB5_KDC_PROFILE.
#
# Commands (DIR must not exist yet for start/run; it is created):
#
#   realm.sh start DIR            create the realm KORVALUN.TEST, start its KDC
#                                 on a free 127.0.0.1 port (UDP and TCP), make
#                                 tester@KORVALUN.TEST with a keytab and get its
#                                 ticket into DIR/ccache; writes DIR/env
#   realm.sh add-service DIR HOST PORT
#                                 add MSSQLSvc/HOST:PORT@KORVALUN.TEST to
#                                 DIR/server.keytab (run it once the TDS server
#                                 knows its port); prints the principal
#   realm.sh stop DIR             stop the KDC (the directory is left for logs)
#   realm.sh run DIR -- CMD ...   start, run CMD with DIR/env exported, stop
#                                 when CMD ends or this script is killed
#
# DIR/env is a sourceable file with:
#   KRB5_CONFIG, KRB5_KDC_PROFILE  private krb5.conf / kdc.conf
#   KRB5CCNAME                     FILE:DIR/ccache, holding tester's ticket
#   KRB5RCACHEDIR                  DIR/rcache, replay cache of the acceptor
#   REALM_DIR                      DIR itself
#   REALM, REALM_USER, REALM_USER_KEYTAB, REALM_SERVER_KEYTAB, REALM_KDC_PORT
# A client wanting "no ticket" points KRB5CCNAME at a file that does not exist.
#
# The KDC runs under timeout(1): it is gone after REALM_MAX_SECONDS (default
# 900) even if nobody calls stop, so a crashed test cannot leave it behind.
# start is done only once kinit got tester's ticket from it.
#
# A test suite, in order:
#   realm.sh start "$T/realm" && . "$T/realm/env"     (or read DIR/env itself)
#   tds_server.py ... --keytab "$REALM_SERVER_KEYTAB", stdin a pipe; read PORT
#   realm.sh add-service "$T/realm" localhost "$PORT"
#   connect with Server=localhost,$PORT;Trusted_Connection=yes, these variables
#   in the client's environment
#   realm.sh stop "$T/realm"
#
# FreeTDS asks for MSSQLSvc/<host exactly as in Server=>:<port> with no realm,
# so the default realm completes it: Server=127.0.0.1 would need a principal
# MSSQLSvc/127.0.0.1:<port>.  rdns and host-name canonicalisation are off in
# krb5.conf so that nothing else rewrites the name.
set -euo pipefail

REALM_NAME=KORVALUN.TEST
USER_NAME=tester

# The KDC and its database tool live in /usr/sbin, which is on root's PATH
# but not on a Debian user's.
PATH=$PATH:/usr/sbin:/sbin

die() { echo "realm.sh: $*" >&2; exit 1; }

need_tools() {
    local t
    for t in krb5kdc kdb5_util kadmin.local kinit; do
        command -v "$t" >/dev/null 2>&1 ||
            die "$t not found (install krb5-kdc, krb5-admin-server, krb5-user)"
    done
}

# A port free for both TCP and UDP on 127.0.0.1.
free_port() {
    /usr/bin/python3 - <<'EOF'
import socket
for _ in range(50):
    t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    t.bind(("127.0.0.1", 0))
    port = t.getsockname()[1]
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        u.bind(("127.0.0.1", port))
    except OSError:
        continue
    finally:
        u.close()
        t.close()
    print(port)
    break
else:
    raise SystemExit("no free port")
EOF
}

load_env() {
    [ -f "$1/env" ] || die "$1/env not found: realm not started"
    # shellcheck disable=SC1091
    . "$1/env"
}

kadmin() { kadmin.local -r "$REALM_NAME" -q "$1" >>"$REALM_DIR/kadmin.out" 2>&1 || die "kadmin.local $1 failed: $(tail -3 "$REALM_DIR/kadmin.out")"; }

write_configs() {
    local dir=$1 port=$2
    cat >"$dir/krb5.conf" <<EOF
[libdefaults]
    default_realm = $REALM_NAME
    dns_lookup_kdc = false
    dns_lookup_realm = false
    dns_canonicalize_hostname = false
    rdns = false
    ignore_acceptor_hostname = false
    forwardable = false
    udp_preference_limit = 1
    ticket_lifetime = 1h

[realms]
    $REALM_NAME = {
        kdc = 127.0.0.1:$port
    }

[domain_realm]
    localhost = $REALM_NAME
    .test = $REALM_NAME
EOF
    cat >"$dir/kdc.conf" <<EOF
[kdcdefaults]
    kdc_listen = 127.0.0.1:$port
    kdc_tcp_listen = 127.0.0.1:$port

[realms]
    $REALM_NAME = {
        database_name = $dir/principal
        key_stash_file = $dir/stash
        acl_file = $dir/kadm5.acl
        max_life = 1h
        max_renewable_life = 0
        supported_enctypes = aes256-cts-hmac-sha1-96:normal aes128-cts-hmac-sha1-96:normal
    }

[logging]
    kdc = FILE:$dir/kdc.log
    admin_server = FILE:$dir/kadmin.log
    default = FILE:$dir/krb5.log
EOF
    : >"$dir/kadm5.acl"
    cat >"$dir/env" <<EOF
export REALM_DIR='$dir'
export KRB5_CONFIG='$dir/krb5.conf'
export KRB5_KDC_PROFILE='$dir/kdc.conf'
export KRB5CCNAME='FILE:$dir/ccache'
export KRB5RCACHEDIR='$dir/rcache'
export REALM='$REALM_NAME'
export REALM_USER='$USER_NAME@$REALM_NAME'
export REALM_USER_KEYTAB='$dir/user.keytab'
export REALM_SERVER_KEYTAB='$dir/server.keytab'
export REALM_KDC_PORT='$port'
EOF
}

kdc_listening() {
    /usr/bin/python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close()' "$1" 2>/dev/null
}

cmd_start() {
    local dir=${1:?usage: realm.sh start DIR}
    need_tools
    [ -e "$dir" ] && die "$dir already exists"
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    mkdir -p "$dir/rcache"
    chmod 700 "$dir"

    local attempt port
    for attempt in 1 2 3 4 5; do
        port=$(free_port)
        write_configs "$dir" "$port"
        load_env "$dir"
        if [ ! -f "$dir/principal" ]; then
            kdb5_util create -s -r "$REALM_NAME" -P "fixture-master-$$" >"$dir/kdb5_util.log" 2>&1 ||
                die "kdb5_util create failed: $(cat "$dir/kdb5_util.log")"
            kadmin "addprinc -randkey $USER_NAME"
            kadmin "ktadd -k $dir/user.keytab $USER_NAME"
        fi
        # Its own output files: a caller waiting for our stdout to close must
        # not wait for the KDC too.
        timeout "${REALM_MAX_SECONDS:-900}" krb5kdc -n -r "$REALM_NAME" -P "$dir/kdc.pid" \
            </dev/null >>"$dir/kdc.out" 2>&1 &
        echo $! >"$dir/kdc.timeout.pid"
        local i
        for i in $(seq 50); do
            kdc_listening "$port" && break
            kill -0 "$(cat "$dir/kdc.timeout.pid")" 2>/dev/null || break
            sleep 0.1
        done
        # Only our KDC can hand out tester's ticket: that also proves nobody
        # else took the port between choosing and binding it.
        if kdc_listening "$port" && kinit -k -t "$dir/user.keytab" "$USER_NAME@$REALM_NAME" 2>>"$dir/kinit.err"; then
            break
        fi
        cmd_stop "$dir" || true
        [ "$attempt" = 5 ] && die "KDC did not come up: $(tail -5 "$dir/kdc.log" "$dir/kdc.out" "$dir/kinit.err" 2>/dev/null)"
    done
    echo "$dir/env"
}

cmd_add_service() {
    local dir=${1:?usage: realm.sh add-service DIR HOST PORT} host=${2:?HOST} port=${3:?PORT}
    load_env "$dir"
    local princ="MSSQLSvc/$host:$port"
    kadmin "addprinc -randkey $princ"
    kadmin "ktadd -k $REALM_SERVER_KEYTAB $princ"
    echo "$princ@$REALM_NAME"
}

cmd_stop() {
    local dir=${1:?usage: realm.sh stop DIR} pid
    for f in kdc.timeout.pid kdc.pid; do
        if [ -f "$dir/$f" ]; then
            pid=$(cat "$dir/$f")
            kill "$pid" 2>/dev/null || true
            rm -f "$dir/$f"
        fi
    done
    # Give the KDC a moment so a following start can reuse nothing of it.
    for _ in $(seq 20); do
        [ -n "${pid:-}" ] && kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
}

cmd_run() {
    local dir=${1:?usage: realm.sh run DIR -- CMD ...}
    shift
    [ "${1:-}" = "--" ] && shift
    [ $# -gt 0 ] || die "run needs a command"
    cmd_start "$dir" >/dev/null
    RUN_DIR=$(cd "$dir" && pwd)
    trap 'cmd_stop "$RUN_DIR"' EXIT
    trap 'exit 143' TERM INT HUP
    load_env "$dir"
    local rc=0
    "$@" || rc=$?
    return $rc
}

case "${1:-}" in
    start) shift; cmd_start "$@" ;;
    add-service) shift; cmd_add_service "$@" ;;
    stop) shift; cmd_stop "$@" ;;
    run) shift; cmd_run "$@" ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed 's/^# \{0,1\}//' | head -n -1 >&2; exit 2 ;;
esac
