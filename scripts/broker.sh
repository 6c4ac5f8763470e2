#!/usr/bin/env bash
# Local RabbitMQ for development, tests and the demo: a plain background
# process on loopback with its own data and log folders (no init system).
#
#   scripts/broker.sh start|stop|restart|status|provision|add-vhost NAME|close-connections
#   scripts/broker.sh save-bindings VHOST NAME|restore-exchange VHOST NAME|ctl ARGS...
#
# save-bindings keeps the bindings of an exchange aside (before a test deletes it);
# restore-exchange declares it again (durable topic) and adds the kept bindings back, as a
# server that rebuilds its topology would. ctl runs rabbitmqctl against this broker (e.g.
# ctl stop_app).
#
# ZIZU_BROKER_DIR       data, logs, config and TLS files (default: <repo>/.run/broker)
# ZIZU_BROKER_PORT      AMQP port (default 5672)
# ZIZU_BROKER_TLS_PORT  AMQPS port with a self-signed certificate (default 5671)
#
# A three-node cluster on this machine, instead of the single broker (both take 5672):
#
#   scripts/broker.sh cluster start|stop|status
#   scripts/broker.sh cluster stop-node N|kill-node N|start-node N|ctl N ARGS...
#
# Nodes zizu1@localhost .. zizu3@localhost on AMQP ports 5672..5674, joined into one
# cluster and provisioned once like the single broker (vhosts, users, exchange). stop-node
# stops one node cleanly, kill-node ends it with SIGKILL (a crash), start-node brings it
# back into the cluster.
#
# ZIZU_CLUSTER_DIR      data of the nodes, one folder each (default: <repo>/.run/cluster)
# ZIZU_CLUSTER_PORT     AMQP port of node 1; nodes 2 and 3 take the next two (default 5672).
#                       Erlang distribution ports are the AMQP ports + 20010.
# ZIZU_CLUSTER_NODE     node name prefix (default zizu: zizu1@localhost ...)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
base=${ZIZU_BROKER_DIR:-$repo/.run/broker}
port=${ZIZU_BROKER_PORT:-5672}
tls_port=${ZIZU_BROKER_TLS_PORT:-5671}
node=${ZIZU_BROKER_NODE:-zizu@localhost}
bin=/usr/lib/rabbitmq/bin

# The management user and password the daemon's management endpoint connects with.
mgmt_user=hostware
mgmt_password=mzq417pwrtvk82935hxcyyhbxar

export RABBITMQ_NODENAME=$node
export RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
export RABBITMQ_NODE_PORT=$port
export RABBITMQ_MNESIA_BASE=$base/mnesia
export RABBITMQ_LOG_BASE=$base/log
export RABBITMQ_CONFIG_FILE=$base/rabbitmq.conf
export RABBITMQ_ENABLED_PLUGINS_FILE=$base/enabled_plugins
export RABBITMQ_PID_FILE=$base/rabbitmq.pid
export RABBITMQ_DIST_PORT=${ZIZU_BROKER_DIST_PORT:-25672}
export HOME=${HOME:-/root}

ctl() { (cd "$base" 2>/dev/null || cd /; "$bin/rabbitmqctl" -n "$node" "$@"); }

running() { ctl status >/dev/null 2>&1; }

write_config() {
    mkdir -p "$base/mnesia" "$base/log" "$base/tls"
    if [ ! -s "$base/tls/server.pem" ]; then
        openssl req -x509 -newkey rsa:2048 -nodes -days 3650 \
            -subj "/CN=localhost" \
            -keyout "$base/tls/server.key" -out "$base/tls/server.pem" >/dev/null 2>&1
        chmod 644 "$base/tls/server.key"
    fi
    echo '[].' > "$base/enabled_plugins"
    cat > "$base/rabbitmq.conf" <<CONF
listeners.tcp.default = 127.0.0.1:$port
listeners.ssl.default = 127.0.0.1:$tls_port
ssl_options.cacertfile = $base/tls/server.pem
ssl_options.certfile = $base/tls/server.pem
ssl_options.keyfile = $base/tls/server.key
ssl_options.verify = verify_none
ssl_options.fail_if_no_peer_cert = false
disk_free_limit.absolute = 50MB
CONF
}

start() {
    if running; then
        echo "broker $node already running"
    else
        write_config
        echo "starting broker $node on 127.0.0.1:$port (TLS $tls_port), files in $base"
        # Started from its own folder: a caller's working directory may be a temporary
        # one that disappears while the broker still runs.
        (cd "$base" && exec nohup "$bin/rabbitmq-server" >"$base/log/console.log" 2>&1 </dev/null) &
        local i
        for i in $(seq 1 120); do
            [ -s "$RABBITMQ_PID_FILE" ] && break
            sleep 0.5
        done
        if ! ctl wait --timeout 120 "$RABBITMQ_PID_FILE" >/dev/null 2>&1; then
            echo "broker did not start; see $base/log" >&2
            tail -n 30 "$base/log/console.log" >&2 || true
            exit 1
        fi
    fi
    provision
}

provision() {
    ctl await_startup >/dev/null
    if ctl list_users -q | awk '{print $1}' | grep -qx "$mgmt_user"; then
        ctl change_password "$mgmt_user" "$mgmt_password" >/dev/null
    else
        ctl add_user "$mgmt_user" "$mgmt_password" >/dev/null
    fi
    ctl list_users -q | awk '{print $1}' | grep -qx guest || ctl add_user guest guest >/dev/null
    ctl set_permissions -p / "$mgmt_user" '.*' '.*' '.*' >/dev/null
    ctl set_permissions -p / guest '.*' '.*' '.*' >/dev/null
    add_vhost /api
    echo "broker $node ready: vhost /api, exchange velka.api, users $mgmt_user and guest"
}

# A virtual host with the durable topic exchange "velka.api" shared by the network API and
# the management endpoint, open to both users. Tests use extra ones to stay isolated.
add_vhost() {
    local vhost=$1
    ctl list_vhosts -q | grep -qxF "$vhost" || ctl add_vhost "$vhost" >/dev/null
    # The exchange before the permissions: a client let in finds the host complete.
    ctl eval "rabbit_exchange:declare(rabbit_misc:r(<<\"$vhost\">>, exchange, <<\"velka.api\">>), topic, true, false, false, [], <<\"provision\">>)." >/dev/null
    ctl set_permissions -p "$vhost" "$mgmt_user" '.*' '.*' '.*' >/dev/null
    ctl set_permissions -p "$vhost" guest '.*' '.*' '.*' >/dev/null
}

stop() {
    if running; then
        # With its pid file the stop waits until the broker process has ended; a broker
        # started from another folder has none here, and rabbitmqctl would wait for it.
        if [ -s "$RABBITMQ_PID_FILE" ]; then
            ctl stop "$RABBITMQ_PID_FILE" >/dev/null 2>&1 || true
        else
            ctl stop >/dev/null 2>&1 || true
        fi
        echo "broker $node stopped"
    else
        echo "broker $node not running"
    fi
    # The broker starts Erlang's port mapper and leaves it behind; stop it too, unless
    # another Erlang node still uses it.
    if command -v epmd >/dev/null && epmd -names >/dev/null 2>&1 \
        && ! epmd -names 2>/dev/null | grep -q '^name '; then
        epmd -kill >/dev/null 2>&1 || true
    fi
}

close_connections() {
    # Force-closes every client connection (the broker sends connection.close 320).
    # No header line, and rabbitmqctl must not read the rest of the list from stdin.
    ctl list_connections -q --no-table-headers pid | while read -r pid; do
        [ -n "$pid" ] && ctl close_connection "$pid" "${1:-closed by test}" >/dev/null </dev/null || true
    done
}

save_bindings() {
    local vhost=$1 name=$2
    ctl list_bindings -p "$vhost" -q --no-table-headers source_name destination_name \
        destination_kind routing_key </dev/null | awk -F'\t' -v x="$name" '$1 == x' \
        > "$base/bindings.$name"
}

restore_exchange() {
    local vhost=$1 name=$2 source destination kind key
    # One expression for the exchange and all its bindings: a client publishing while
    # they come back must not find the exchange without its bindings (messages it sends
    # then would be routed nowhere), and one rabbitmqctl call per binding took seconds.
    local expression="rabbit_exchange:declare(rabbit_misc:r(<<\"$vhost\">>, exchange, <<\"$name\">>), topic, true, false, false, [], <<\"test\">>)"
    if [ -f "$base/bindings.$name" ]; then
        while IFS=$'\t' read -r source destination kind key; do
            [ -n "$destination" ] || continue
            expression+=", rabbit_binding:add({binding, rabbit_misc:r(<<\"$vhost\">>, exchange, <<\"$source\">>), <<\"$key\">>, rabbit_misc:r(<<\"$vhost\">>, $kind, <<\"$destination\">>), []}, <<\"test\">>)"
        done < "$base/bindings.$name"
    fi
    ctl eval "$expression, ok." >/dev/null </dev/null
    rm -f "$base/bindings.$name"
}

# --- three-node cluster ------------------------------------------------------------------

cluster_base=${ZIZU_CLUSTER_DIR:-$repo/.run/cluster}
cluster_port=${ZIZU_CLUSTER_PORT:-5672}
cluster_prefix=${ZIZU_CLUSTER_NODE:-zizu}
cluster_size=3

node_name() { echo "$cluster_prefix$1@localhost"; }
node_dir() { echo "$cluster_base/node$1"; }
node_port() { echo $((cluster_port + $1 - 1)); }

# Runs a command with the environment of node N (in a subshell: the single broker's
# variables stay as they are).
with_node() {
    local n=$1
    shift
    (
        local dir
        dir=$(node_dir "$n")
        export RABBITMQ_NODENAME=$(node_name "$n")
        export RABBITMQ_NODE_PORT=$(node_port "$n")
        export RABBITMQ_DIST_PORT=$(($(node_port "$n") + 20010))
        export RABBITMQ_MNESIA_BASE=$dir/mnesia
        export RABBITMQ_LOG_BASE=$dir/log
        export RABBITMQ_CONFIG_FILE=$dir/rabbitmq.conf
        export RABBITMQ_ENABLED_PLUGINS_FILE=$dir/enabled_plugins
        export RABBITMQ_PID_FILE=$dir/rabbitmq.pid
        cd "$dir" 2>/dev/null || cd /
        exec "$@"
    )
}

node_ctl() {
    local n=$1
    shift
    with_node "$n" "$bin/rabbitmqctl" -n "$(node_name "$n")" "$@"
}

node_running() { node_ctl "$1" status >/dev/null 2>&1; }

node_pid() { cat "$(node_dir "$1")/rabbitmq.pid" 2>/dev/null || true; }

write_node_config() {
    local n=$1 dir
    dir=$(node_dir "$n")
    mkdir -p "$dir/mnesia" "$dir/log"
    echo '[].' > "$dir/enabled_plugins"
    cat > "$dir/rabbitmq.conf" <<CONF
listeners.tcp.default = 127.0.0.1:$(node_port "$n")
disk_free_limit.absolute = 50MB
CONF
}

# Starts node N in the background; waits until its Erlang VM runs (not the broker).
launch_node() {
    local n=$1 dir i
    dir=$(node_dir "$n")
    write_node_config "$n"
    rm -f "$dir/rabbitmq.pid"
    echo "starting cluster node $(node_name "$n") on 127.0.0.1:$(node_port "$n")"
    with_node "$n" bash -c 'exec nohup "$0" >"$RABBITMQ_LOG_BASE/console.log" 2>&1 </dev/null' \
        "$bin/rabbitmq-server" >/dev/null 2>&1 </dev/null &
    for i in $(seq 1 120); do
        [ -s "$dir/rabbitmq.pid" ] && break
        sleep 0.5
    done
}

# Waits until node N's broker has started (a node that waits for its peers may take long).
await_node() {
    local n=$1
    if ! node_ctl "$n" wait --timeout 240 "$(node_dir "$n")/rabbitmq.pid" >/dev/null 2>&1 \
        || ! node_ctl "$n" await_startup --timeout 240 >/dev/null 2>&1; then
        echo "cluster node $(node_name "$n") did not start; see $(node_dir "$n")/log" >&2
        tail -n 20 "$(node_dir "$n")/log/console.log" >&2 || true
        return 1
    fi
}

in_cluster() {
    node_ctl 1 cluster_status --formatter json 2>/dev/null | grep -q "\"$(node_name "$1")\""
}

cluster_start() {
    local n fresh=0
    [ -d "$(node_dir 1)/mnesia" ] || fresh=1
    if [ "$fresh" = 1 ]; then
        # The first node forms the cluster; the others join it once.
        launch_node 1
        await_node 1
        for n in 2 3; do launch_node "$n"; done
        for n in 2 3; do await_node "$n"; done
        for n in 2 3; do
            in_cluster "$n" && continue
            node_ctl "$n" stop_app >/dev/null
            node_ctl "$n" reset >/dev/null
            node_ctl "$n" join_cluster "$(node_name 1)" >/dev/null
            node_ctl "$n" start_app >/dev/null
        done
    else
        # Members wait for each other at start: all at once, then wait for all.
        for n in $(seq 1 $cluster_size); do
            node_running "$n" || launch_node "$n"
        done
        for n in $(seq 1 $cluster_size); do await_node "$n"; done
    fi
    cluster_provision
}

cluster_provision() {
    # Users, virtual hosts and exchanges belong to the whole cluster: once, on node 1.
    ctl() { node_ctl 1 "$@"; }
    provision >/dev/null
    echo "cluster $(node_name 1) $(node_name 2) $(node_name 3) ready on 127.0.0.1:$(node_port 1)-$(node_port 3):" \
        "vhost /api, exchange velka.api, users $mgmt_user and guest"
}

stop_node() {
    local n=$1
    if node_running "$n"; then
        node_ctl "$n" stop "$(node_dir "$n")/rabbitmq.pid" >/dev/null 2>&1 || true
        echo "cluster node $(node_name "$n") stopped"
    else
        echo "cluster node $(node_name "$n") not running"
    fi
}

kill_node() {
    local n=$1 pid
    pid=$(node_pid "$n")
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        kill -KILL "$pid"
        # Gone only when the process has ended (and its port is free).
        while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
        echo "cluster node $(node_name "$n") killed"
    else
        echo "cluster node $(node_name "$n") not running"
    fi
}

start_node() {
    local n=$1
    if node_running "$n"; then
        echo "cluster node $(node_name "$n") already running"
        return 0
    fi
    launch_node "$n"
    await_node "$n"
}

cluster_stop() {
    local n pid
    # The last node down is the one the others wait for at the next start: stop all.
    for n in 3 2 1; do stop_node "$n"; done
    for n in 1 2 3; do
        pid=$(node_pid "$n")
        if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
    done
    # Erlang's port mapper goes too, unless another node uses it; the command-line tools
    # just run may still be registered with it for a moment.
    local i
    for i in $(seq 1 25); do
        command -v epmd >/dev/null && epmd -names >/dev/null 2>&1 || break
        if ! epmd -names 2>/dev/null | grep -q '^name '; then
            epmd -kill >/dev/null 2>&1 || true
            break
        fi
        epmd -names 2>/dev/null | grep '^name ' | grep -qv 'rabbitmqcli' && break
        sleep 0.2
    done
}

cluster_status() {
    local n down=0
    for n in $(seq 1 $cluster_size); do
        if node_running "$n"; then
            echo "$(node_name "$n") 127.0.0.1:$(node_port "$n") running"
        else
            echo "$(node_name "$n") 127.0.0.1:$(node_port "$n") stopped"
            down=1
        fi
    done
    return $down
}

cluster() {
    local n=${2:-}
    case "${1:-}" in
        start) cluster_start ;;
        stop) cluster_stop ;;
        status) cluster_status ;;
        stop-node) stop_node "${n:?node number 1..3}" ;;
        kill-node) kill_node "${n:?node number 1..3}" ;;
        start-node) start_node "${n:?node number 1..3}" ;;
        ctl) shift 2; node_ctl "${n:?node number 1..3}" "$@" ;;
        *) echo "usage: $0 cluster start|stop|status|stop-node N|kill-node N|start-node N|ctl N ARGS..." >&2; exit 2 ;;
    esac
}

case "${1:-start}" in
    start) start ;;
    stop) stop ;;
    restart) stop; start ;;
    status) if running; then echo running; else echo stopped; exit 1; fi ;;
    provision) provision ;;
    add-vhost) add_vhost "${2:?name of the virtual host}" ;;
    close-connections) close_connections "${2:-}" ;;
    save-bindings) save_bindings "${2:?virtual host}" "${3:?exchange}" ;;
    restore-exchange) restore_exchange "${2:?virtual host}" "${3:?exchange}" ;;
    ctl) shift; ctl "$@" ;;
    cluster) shift; cluster "$@" ;;
    *) echo "usage: $0 start|stop|restart|status|provision|add-vhost NAME|close-connections|save-bindings VHOST NAME|restore-exchange VHOST NAME|ctl ARGS...|cluster ..." >&2; exit 2 ;;
esac
