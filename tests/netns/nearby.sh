#!/usr/bin/env bash
# Nearby linking on one local network, in network namespaces that this
# script makes and removes (root only; skipped where namespaces cannot be
# made). Beacons are broadcast only inside them:
#
#   lan: bridge br0, 10.77.0.1/24
#   a:   eth0 10.77.0.2/24 on br0
#   b:   eth0 10.77.0.3/24 on br0
#
# Each case starts both devices afresh (tests/netns/nearby_peer.cpp): a
# lists b (and b lists a) within LIST_WITHIN_MS of the start, then a links b:
#   1. both users see the same four digits and confirm: both "succeeded",
#      each book holds the other, each has a "paired" notice;
#   2. b's user declines: a fails "nearby_declined";
#   3. a's user says the digits differ: both fail "nearby_code_mismatch";
#   4. b's linking panel is closed (only its receive window is open, so it
#      is seen): a fails "nearby_closed";
#   5. b opens its receive window, a sends two files (one of 0 bytes), both
#      confirm: both "succeeded", the files land with their SHA-256, "can_link"
#      is true on both, and b then takes a link from a without its panel;
#   6. b's window closes before b confirms: both fail "nearby_closed";
#   7. a hand-written sender sends more bytes than it announced, fewer
#      before its "end", or an "end" with a wrong SHA-256: b fails
#      "nearby_protocol", saves nothing under any name (no part file
#      either) and never says "done" to the sender;
#   8. b saves to a folder on a file system of 80 MiB, a folder removed
#      since it was chosen (its file system's free space still counts): a
#      file of 20 MiB does not fit with the 64 MiB margin, so b declines
#      "space" at the request and a fails "nearby_space" before any byte;
#      a file of 3 MiB fits and lands.
#
# Environment: VUMO_NETNS_NEARBY (the program); LIST_WITHIN_MS (default 5000).
set -u

: "${VUMO_NETNS_NEARBY:?}"
list_within=${LIST_WITHIN_MS:-5000}
tag="vy$$"
names=(lan a b)
work=$(mktemp -d /tmp/vumo-nearby-XXXXXX)
log_pattern="*/*.log"
log_lines=60
. "$(dirname "$0")/bed.sh"

one_lan

# run_case NAME [a flags] -- [b flags]
run_case() {
  local name=$1
  shift
  local aflags=() bflags=() side=a
  for x in "$@"; do
    if [ "$x" = "--" ]; then side=b; continue; fi
    if [ $side = a ]; then aflags+=("$x"); else bflags+=("$x"); fi
  done
  local dir="$work/$name"
  mkdir -p "$dir/shared" "$dir/a" "$dir/b"
  in_ns a timeout 150 "$VUMO_NETNS_NEARBY" --root "$dir/a" --name Alpha --peer Beta --shared "$dir/shared" \
    --role ask "${aflags[@]}" >"$dir/a.out" 2>"$dir/a.log" &
  local pa=$!
  in_ns b timeout 150 "$VUMO_NETNS_NEARBY" --root "$dir/b" --name Beta --peer Alpha --shared "$dir/shared" \
    --role answer "${bflags[@]}" >"$dir/b.out" 2>"$dir/b.log" &
  local pb=$!
  pids+=("$pa" "$pb")
  wait "$pa" || fail "$name: a exited with $?"
  wait "$pb" || fail "$name: b exited with $?"
  echo "$name: a $(tail -n1 "$dir/a.out")"
  echo "$name: b $(tail -n1 "$dir/b.out")"
  for s in a b; do
    python3 - "$dir/$s.out" "$list_within" <<'PY' || fail "$name: $s listed the other too late"
import json, sys
got = json.loads(open(sys.argv[1]).read().strip().splitlines()[-1])
sys.exit(0 if got["listed_ms"] <= int(sys.argv[2]) else 1)
PY
  done
}

run_case linked
expect_json "$work/linked/a.out" state '"succeeded"' || fail "linked: a did not succeed"
expect_json "$work/linked/b.out" state '"succeeded"' || fail "linked: b did not succeed"
python3 - "$work/linked/a.out" "$work/linked/b.out" <<'PY' || fail "linked: codes, books or notices"
import json, sys
a, b = (json.loads(open(p).read().strip().splitlines()[-1]) for p in sys.argv[1:3])
ok = (len(a["code"]) == 4 and a["code"] == b["code"] and a["book"] == ["Beta"] and b["book"] == ["Alpha"]
      and a["notices"] == ["paired:Beta"] and b["notices"] == ["paired:Alpha"])
sys.exit(0 if ok else 1)
PY

run_case declined -- --accept 0
expect_json "$work/declined/a.out" error '"nearby_declined"' || fail "declined: a"
expect_json "$work/declined/b.out" book '[]' || fail "declined: b linked"

run_case differ --same 0
expect_json "$work/differ/a.out" error '"nearby_code_mismatch"' || fail "differ: a"
expect_json "$work/differ/b.out" error '"nearby_code_mismatch"' || fail "differ: b"
expect_json "$work/differ/a.out" book '[]' || fail "differ: a linked"

run_case closed -- --panel 0
expect_json "$work/closed/a.out" error '"nearby_closed"' || fail "closed: a"
expect_json "$work/closed/b.out" book '[]' || fail "closed: b linked"

mkdir -p "$work/files"
head -c $((3 * 1024 * 1024 + 777)) /dev/urandom >"$work/files/photo.jpg"
: >"$work/files/empty.txt"
run_case sent --role send --files "$work/files/photo.jpg,$work/files/empty.txt" --then-link 1 -- \
  --role receive --then-link 1
python3 - "$work/sent/a.out" "$work/sent/b.out" <<'PY' || fail "sent: sessions"
import json, sys
a, b = (json.loads(open(p).read().strip().splitlines()[-1]) for p in sys.argv[1:3])
send_a, send_b = a["phases"][0], b["phases"][0]
ok = (send_a["state"] == "succeeded" and send_b["state"] == "succeeded" and send_a["can_link"] and send_b["can_link"]
      and send_b["received"] == ["photo.jpg", "empty.txt"]
      and a["state"] == "succeeded" and b["state"] == "succeeded" and a["book"] == ["Beta"] and b["book"] == ["Alpha"])
sys.exit(0 if ok else 1)
PY
for f in photo.jpg empty.txt; do
  [ "$(sha256sum <"$work/files/$f")" = "$(sha256sum <"$work/sent/b/downloads/$f")" ] || fail "sent: $f differs"
done
[ "$(ls "$work/sent/b/downloads" | wc -l)" -eq 2 ] || fail "sent: more than the two files in the download folder"

run_case window --role send --files "$work/files/photo.jpg" -- --role receive --close-window 1
expect_json "$work/window/a.out" error '"nearby_closed"' || fail "window: a"
expect_json "$work/window/b.out" error '"nearby_closed"' || fail "window: b"
[ -z "$(ls -A "$work/window/b/downloads" 2>/dev/null)" ] || fail "window: files were saved"

for how in more less digest; do
  run_case "lie-$how" --role lie --lie "$how" --peer-addr 10.77.0.3 -- --role receive
  python3 - "$work/lie-$how/a.out" "$work/lie-$how/b.out" <<'PY' || fail "lie-$how: sessions"
import json, sys
a, b = (json.loads(open(p).read().strip().splitlines()[-1]) for p in sys.argv[1:3])
got_a, got_b = a["phases"][0], b["phases"][0]
ok = (got_a["peer"] == "dropped" and got_a["code"] == got_b["code"]
      and got_b["state"] == "failed" and got_b["error"] == "nearby_protocol" and got_b["received"] == [])
sys.exit(0 if ok else 1)
PY
  [ -z "$(ls -A "$work/lie-$how/b/downloads" 2>/dev/null)" ] || fail "lie-$how: left $(ls -A "$work/lie-$how/b/downloads")"
done

small_fs "$work/small" 80
head -c $((20 * 1024 * 1024)) /dev/urandom >"$work/files/big.bin"
run_case space --role send --files "$work/files/big.bin" -- --role receive --downloads "$work/small/new/downloads" \
  --downloads-gone 1
expect_json "$work/space/a.out" error '"nearby_space"' || fail "space: a"
expect_json "$work/space/b.out" state '""' || fail "space: b had a session"
[ -z "$(find "$work/small" -type f)" ] || fail "space: b wrote $(find "$work/small" -type f)"
run_case roomy --role send --files "$work/files/photo.jpg" -- --role receive --downloads "$work/small/new/downloads" \
  --downloads-gone 1
expect_json "$work/roomy/a.out" state '"succeeded"' || fail "roomy: a"
[ "$(sha256sum <"$work/files/photo.jpg")" = "$(sha256sum <"$work/small/new/downloads/photo.jpg")" ] ||
  fail "roomy: photo.jpg differs"

echo "PASS: nearby linking and sending in namespaces"
