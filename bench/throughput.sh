#!/usr/bin/env bash
# Bulk transfer throughput: `ssh host 'cat FILE' > /dev/null` against this
# server and against OpenSSH's sshd on the same machine, same cipher and MAC
# (aes128-ctr, hmac-sha2-256). Prints MB/s for each and the ratio.
#
#   bench/throughput.sh [SIZE_MIB] [RUNS]     (run as root; needs a build in build/)
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-1024}
runs=${2:-3}
build=${QV_BUILD:-$PWD/build}
work=$(mktemp -d /tmp/qv-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

echo "preparing a ${size_mib} MiB file"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$work/file"
ssh-keygen -q -t ecdsa -b 256 -m PEM -N '' -f "$work/hostkey"
ssh-keygen -q -t ecdsa -b 256 -N '' -f "$work/userkey"

# This server: a password account, answered by an askpass program.
password=bench-$RANDOM$RANDOM
printf '#!/bin/sh\necho %s\n' "$password" > "$work/askpass"
chmod 700 "$work/askpass"
qv_port=$(free_port)
"$build/tests/qv-testserver" --port "$qv_port" --user "bench:$password" --shell /bin/sh \
  "$work/hostkey" > "$work/qv.log" 2>&1 &
pids+=($!)

# OpenSSH: public key for the current user.
mkdir -p /run/sshd
cp "$work/userkey.pub" "$work/authorized_keys"
ossh_port=$(free_port)
cat > "$work/sshd_config" <<CONF
Port $ossh_port
ListenAddress 127.0.0.1
HostKey $work/hostkey
AuthorizedKeysFile $work/authorized_keys
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PidFile $work/sshd.pid
CONF
/usr/sbin/sshd -D -f "$work/sshd_config" -E "$work/sshd.log" &
pids+=($!)

for _ in $(seq 100); do
  grep -q listening "$work/qv.log" 2>/dev/null && [ -s "$work/sshd.pid" ] && break
  sleep 0.05
done

common=(-F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR
        -c aes128-ctr -m hmac-sha2-256)
run_qv() {
  SSH_ASKPASS="$work/askpass" SSH_ASKPASS_REQUIRE=force DISPLAY=:0 \
    ssh "${common[@]}" -o PreferredAuthentications=password -p "$qv_port" bench@127.0.0.1 \
    "cat '$work/file'" > /dev/null
}
run_openssh() {
  ssh "${common[@]}" -o PreferredAuthentications=publickey -o IdentitiesOnly=yes \
    -i "$work/userkey" -p "$ossh_port" "$(id -un)@127.0.0.1" "cat '$work/file'" > /dev/null
}

best() {  # fastest of $runs runs, in seconds
  local fn=$1 bestt=
  for _ in $(seq "$runs"); do
    local s e t
    s=$(date +%s.%N); "$fn"; e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc -l)
    if [ -z "$bestt" ] || [ "$(echo "$t < $bestt" | bc -l)" = 1 ]; then bestt=$t; fi
  done
  echo "$bestt"
}

t_qv=$(best run_qv)
t_os=$(best run_openssh)
mbs() { echo "scale=1; $size_mib * 1.048576 / $1" | bc -l; }
echo "quorvel : $(mbs "$t_qv") MB/s (${t_qv}s best of $runs)"
echo "openssh : $(mbs "$t_os") MB/s (${t_os}s best of $runs)"
echo "ratio quorvel/openssh throughput: $(echo "scale=2; $t_os / $t_qv" | bc -l)"
