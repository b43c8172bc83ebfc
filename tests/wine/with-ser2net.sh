#!/usr/bin/env bash
# Runs a Windows program of the Wine session (tests/wine/session.sh) beside
# a real ser2net on the loopback address, for the tests of network lines:
#   with-ser2net.sh COM PROGRAM [ARGS...]
# ser2net serves the Linux end of the session's COM port COM (its
# pseudo-terminal) on two free ports, Telnet with the COM-PORT-OPTION and
# raw; the program plays the device on the port's device end
# (QEL_UART_DEVICE_COM<COM>) and reaches the server at the ports named in
# QEL_SER2NET_RFC2217_PORT and QEL_SER2NET_TCP_PORT, with QEL_SER2NET_COM
# set to COM. Where ser2net is missing, or will not start, the program runs
# without them and QEL_SER2NET_MISSING says why, for the tests to skip with
# (QEL_SER2NET_FAILED when it is there but did not start: the tests fail).
# ser2net is killed when the program ends, however it ends.
set -uo pipefail
com=$1
shift
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
run() { exec bash "$here/wine-exec.sh" "$@"; }

program=""
for candidate in /usr/sbin/ser2net /usr/bin/ser2net /usr/local/sbin/ser2net \
    /usr/local/bin/ser2net "$(command -v ser2net 2>/dev/null)"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then program=$candidate; break; fi
done
if [ -z "$program" ]; then
    export QEL_SER2NET_MISSING="ser2net is not installed (apt-get install ser2net;" \
"tools/test.sh installs it)"
    run "$@"
fi
tty=$(readlink "${WINEPREFIX:-}/dosdevices/com$com" 2>/dev/null || true)
if [ -z "$tty" ] || [ ! -e "$tty" ]; then
    export QEL_SER2NET_MISSING="COM$com of the Wine session leads to no pseudo-terminal"
    run "$@"
fi

work=$(mktemp -d /tmp/qel-wine-ser2net-XXXXXX)
pid=""
cleanup() {
    if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Two ports nothing listens on: bound at once, so that they differ, then
# given back for ser2net to take.
read -r rfc2217 tcp < <(python3 -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*(x.getsockname()[1] for x in s))')
# Whether something listens on 127.0.0.1:PORT: /proc/net/tcp gives the
# local address and port in hex and the state, 0A for LISTEN.
listening() {
    awk -v at="0100007F:$(printf '%04X' "$1")" \
        'NR > 1 && $2 == at && $4 == "0A" { found = 1 } END { exit !found }' /proc/net/tcp
}

connector="  connector: serialdev,$tty,115200n81,local"
cat >"$work/ser2net.yaml" <<EOF
connection: &rfc2217
  accepter: telnet(rfc2217),tcp,127.0.0.1,$rfc2217
$connector
connection: &raw
  accepter: tcp,127.0.0.1,$tcp
$connector
EOF
"$program" -n -d -c "$work/ser2net.yaml" -P "$work/ser2net.pid" >"$work/ser2net.log" 2>&1 </dev/null &
pid=$!
# ser2net says nothing when it is ready; it listens within tens of
# milliseconds on an idle machine.
for _ in $(seq 200); do
    listening "$rfc2217" && listening "$tcp" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
done
if ! listening "$rfc2217" || ! listening "$tcp"; then
    export QEL_SER2NET_FAILED="ser2net did not listen on $rfc2217 and $tcp: $(tr '\n' ' ' <"$work/ser2net.log")"
    bash "$here/wine-exec.sh" "$@"
    exit $?
fi

export QEL_SER2NET_RFC2217_PORT=$rfc2217 QEL_SER2NET_TCP_PORT=$tcp QEL_SER2NET_COM=$com
bash "$here/wine-exec.sh" "$@"
