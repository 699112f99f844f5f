#!/usr/bin/env bash
# A full price upload of GOODS goods (default 20000) over HTTPS across a delayed link (DELAY ms,
# default 300+30, each way), next to the link's floor: the requests times the round trip (the
# link has no bandwidth limit of its own, so the bytes add next to nothing), and the same
# requests sent by curl on one kept connection.
#   bash scripts/bench.sh slow-link [GOODS [DELAY]]
# The link's TCP congestion control is Debian's default, cubic, whatever this machine's own
# default is (CONGESTION=bbr, say, to measure another): BBR paces a part after the wait for the
# answer before it, which costs about half a round trip a part to curl and to us alike.
# Three network namespaces of its own, client - link - peer: the link joins the client's and the
# peer's veth through vde_switch and wirefilter. Everything it starts is stopped and every
# namespace deleted at the end, also when it fails.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${BENCH_BIN:-$root/build/release/bin}"
goods="${1:-20000}"
delay="${2:-300+30}"
congestion="${CONGESTION:-cubic}"
if ! command -v wirefilter >/dev/null || ! command -v vde_switch >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q vde2 >/dev/null
fi
tag="kvslow$$"
client="$tag-client"
link="$tag-link"
peer="$tag-peer"
client_address=10.201.0.1
peer_address=10.201.0.2
port=8443
work="$(mktemp -d /tmp/korvantis-slow-link.XXXXXX)"
sandbox_pid=""
cleanup() {
  if [ -n "$sandbox_pid" ] && kill -0 "$sandbox_pid" 2>/dev/null; then
    kill -TERM "$sandbox_pid" 2>/dev/null || true
    wait "$sandbox_pid" 2>/dev/null || true
  fi
  if [ -s "$work/wirefilter.pgid" ]; then
    kill -TERM -- "-$(cat "$work/wirefilter.pgid")" 2>/dev/null || true
  fi
  if [ -s "$work/vde_switch.pid" ]; then
    kill -TERM "$(cat "$work/vde_switch.pid")" 2>/dev/null || true
  fi
  for namespace in "$client" "$link" "$peer"; do
    ip netns del "$namespace" 2>/dev/null || true
  done
  rm -rf -- "$work"
}
trap cleanup EXIT

# The namespaces and the link between them.
for namespace in "$client" "$link" "$peer"; do
  ip netns add "$namespace"
  ip -n "$namespace" link set lo up
done
ip link add "$tag-c0" netns "$client" type veth peer name c1 netns "$link"
ip link add "$tag-p0" netns "$peer" type veth peer name p1 netns "$link"
ip -n "$client" addr add "$client_address/24" dev "$tag-c0"
ip -n "$peer" addr add "$peer_address/24" dev "$tag-p0"
ip -n "$client" link set "$tag-c0" up
ip -n "$peer" link set "$tag-p0" up
# The congestion control of the link's connections, by their route.
ip -n "$client" route replace "${client_address%.*}.0/24" dev "$tag-c0" congctl "$congestion"
ip -n "$peer" route replace "${peer_address%.*}.0/24" dev "$tag-p0" congctl "$congestion"
ip -n "$link" tuntap add dev tapA mode tap
ip -n "$link" tuntap add dev tapB mode tap
ip -n "$link" link add brc type bridge
ip -n "$link" link add brp type bridge
ip -n "$link" link set c1 master brc
ip -n "$link" link set tapB master brc
ip -n "$link" link set p1 master brp
ip -n "$link" link set tapA master brp
for device in c1 p1 tapA tapB brc brp; do
  ip -n "$link" link set "$device" up
done
ip netns exec "$link" vde_switch --daemon --hub --tap tapA --sock "$work/vde" --pidfile "$work/vde_switch.pid" \
  </dev/null >"$work/vde_switch.log" 2>&1
ip netns exec "$link" setsid sh -c 'echo $$ > "$1/wirefilter.pgid"; sleep infinity | wirefilter -v "$1/vde:tap://tapB" -d "$2"' \
  sh "$work" "$delay" </dev/null >"$work/wirefilter.log" 2>&1 &
# The marketplace in the peer namespace, over HTTPS with a certificate for its address.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=bench CA" -keyout "$work/ca.key" -out "$work/ca.pem" \
  >/dev/null 2>&1
openssl req -newkey rsa:2048 -nodes -subj "/CN=$peer_address" -keyout "$work/server.key" -out "$work/server.csr" \
  >/dev/null 2>&1
printf 'subjectAltName=IP:%s\n' "$peer_address" >"$work/server.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
  -extfile "$work/server.ext" -out "$work/server.pem" >/dev/null 2>&1
ip netns exec "$peer" "$bin/korvantis-sandbox" --host "$peer_address" --port "$port" --mc bench-mc \
  --token bench-token --tls "$work/server.pem" "$work/server.key" >"$work/sandbox.port" 2>"$work/sandbox.log" &
sandbox_pid=$!
for _ in $(seq 100); do
  [ -s "$work/sandbox.port" ] && break
  kill -0 "$sandbox_pid" 2>/dev/null || { cat "$work/sandbox.log" >&2; exit 1; }
  sleep 0.1
done
base="https://$peer_address:$port"
state() { ip netns exec "$peer" curl -s --cacert "$work/ca.pem" "$base/sandbox/state"; }
# The round trip across the link: the mean time of ten TCP handshakes from the client.
for _ in $(seq 100); do
  ip netns exec "$client" curl -s -o /dev/null --max-time 5 --cacert "$work/ca.pem" "$base/sandbox/state" && break
  sleep 0.2
done
rtt_ms=$(for _ in $(seq 10); do
  ip netns exec "$client" curl -s -o /dev/null --cacert "$work/ca.pem" -w '%{time_connect}\n' "$base/sandbox/state"
done | awk '{sum += $1} END {if (NR) printf "%.1f", sum * 1000 / NR}')
[ -n "$rtt_ms" ] || { echo "The link does not carry packets" >&2; exit 1; }

bash "$root/db/create-database.sh" "$work/pharmacy.fdb" --goods "$goods" --force >/dev/null
mkdir -p "$work/client"
cp "$bin/korvantis-bench-slow-link-upload" "$work/client/"
ip netns exec "$client" "$work/client/korvantis-bench-slow-link-upload" "$work/pharmacy.fdb" "$base" "$work/ca.pem" \
  >"$work/upload.txt"
value() { awk -v key="$1" '$1 == key {print $2}' "$work/upload.txt"; }
requests=$(value requests)
state >"$work/state.json"
python3 - "$work/state.json" "$goods" "$requests" <<'PY'
import json, sys
state, goods, requests = json.load(open(sys.argv[1])), int(sys.argv[2]), int(sys.argv[3])
held = sum(len(store["prices"]) for store in state["stores"].values())
if held != goods or state["request_count"] != requests:
    sys.exit(f"The upload is not whole: the marketplace holds {held} of {goods} goods and received "
             f"{state['request_count']} requests, {requests} journalled")
PY
connections=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["connection_count"])' "$work/state.json")
bytes=$(cat "$work"/client/part*.json | wc -c)

# The same requests by curl on one kept connection: the DELETE, then every part file.
store_ref=$(printf '{"store_id": "%s"}' "$(printf "set heading off;\nselect PARAM_VALUE from PARAMS where PARAM_ID = 'KORVANTIS_STORE_UUID';\n" |
  isql-fb -q -ch UTF8 -user SYSDBA "$work/pharmacy.fdb" | tr -d '[:space:]')")
curl_args=(--http1.1 -s -o /dev/null --cacert "$work/ca.pem" -H "auth_token: bench-token" -H "Content-Type: application/json"
  -X DELETE --data-binary "$store_ref" "$base/exch/v1/prices?mc=bench-mc")
for part in "$work"/client/part*.json; do
  curl_args+=(--next --http1.1 -s -o /dev/null --cacert "$work/ca.pem" -H "auth_token: bench-token"
    -H "Content-Type: application/json" --data-binary "@$part" "$base/exch/v4/prices?mc=bench-mc")
done
curl_start=$(date +%s.%N)
ip netns exec "$client" curl "${curl_args[@]}"
curl_end=$(date +%s.%N)

python3 - "$(value sending_seconds)" "$(value seconds)" "$requests" "$rtt_ms" "$bytes" "$connections" \
  "$curl_start" "$curl_end" "$goods" "$delay" "$congestion" <<'PY'
import sys
sending, whole, requests, rtt_ms, size, connections, curl_start, curl_end, goods, delay, congestion = sys.argv[1:]
sending, whole, requests, rtt = float(sending), float(whole), int(requests), float(rtt_ms) / 1000
curl = float(curl_end) - float(curl_start)
floor = requests * rtt
print(f"{goods} goods over HTTPS, link delay {delay} ms each way, round trip {rtt * 1000:.0f} ms (mean of 10 TCP handshakes), "
      f"TCP congestion control {congestion}")
print(f"upload (the list read whole, then the DELETE and {requests - 1} parts, {int(size) / 2**20:.1f} MB): "
      f"{whole:.1f} s; its requests {sending:.1f} s on {connections} connection(s)")
print(f"floor: {requests} requests x {rtt * 1000:.0f} ms = {floor:.1f} s (no bandwidth limit on the link)")
print(f"curl, the same requests on one kept connection: {curl:.1f} s")
print(f"requests / floor {sending / floor:.2f} (target at most 1.5: {'met' if sending <= 1.5 * floor else 'missed'}); "
      f"requests / curl {sending / curl:.2f}")
PY
