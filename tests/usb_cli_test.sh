#!/bin/sh
# The command-line tool on a USB logger, from processes of its own: the
# emulated logger served as a USB device by vkt-logger-sim --usb (umockdev),
# no emulator socket anywhere. plugged, devices (the logger named by its
# place on the bus, and reached by that name), list, start, status, a
# byte-exact download against the same recording read from the emulator's
# socket, and erase; the kernel driver given back at the end of a program;
# then two processes side by side on the one USB logger (a download while
# another process lists again and again); a device node the user may not
# open; then the same programs with the pair not listed, which find nothing
# and name the logger passed over.
# usb_cli_test.sh SIM VKT
set -eu
sim=$1
vkt=$2
dir=$(mktemp -d)
pid=""
trap 'kill $pid 2>/dev/null || true; rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
export EZUSB_DEVICE_DIR="$dir/dev" XDG_RUNTIME_DIR="$dir" VKT_USB_DEVICES=1d6b:0104
unset VKT_DEVICES VKT_DEVICE_REPORT
cd "$dir"
volume="--recording 8M --recording 56321"

# The reference: recording 1 through the emulator's socket.
mkfifo out
"$sim" --dir "$dir/dev" $volume >out &
pid=$!
read -r line <out
case $line in *ready*) ;; *) fail "no ready line";; esac
"$vkt" download 1 socket.bin >/dev/null
kill $pid; wait $pid 2>/dev/null || true; pid=""
[ ! -e "$dir/dev/Ezusb-0" ] || fail "the socket is still there"

cat >commands.sh <<SCRIPT
set -eu
"$vkt" plugged
"$vkt" devices
"$vkt" --device "\$("$vkt" devices | cut -d ' ' -f 1)" count
"$vkt" list
"$vkt" start
"$vkt" status
if "$vkt" stop; then echo "a stop right after the start was sent"; exit 1; fi
"$vkt" download 1 usb.bin
"$vkt" erase --yes
"$vkt" count
SCRIPT
"$sim" --usb --erase-time 100 $volume -- sh commands.sh >commands.out 2>&1 || { cat commands.out; fail "commands"; }
grep -q "^logger plugged in" commands.out || fail "not plugged"
grep -Eq "^usb-[0-9]+-[0-9.]+ +usb$" commands.out || fail "no USB logger in vkt devices"
grep -qx 2 commands.out || fail "no count through --device"
grep -q "^record state  3 (Waiting for Record)" commands.out || fail "no state 3 after the start"
grep -q "^vkt: stop refused: a recording started " commands.out || fail "the stop's refusal not said"
grep -q "RC000020\.VKT .* 56321" commands.out || fail "no listing"
grep -q "^Ready!" commands.out || fail "no erase"
grep -qx 0 commands.out || fail "recordings left after the erase"
cmp socket.bin usb.bin || fail "the download differs from the socket's"

# The kernel's driver is detached by the first command of a program and
# given back when it ends.
"$sim" --usb $volume -- "$vkt" plugged >driver.out 2>&1 || { cat driver.out; fail "plugged"; }
grep -q "kernel driver detached 1 times, given back 1 times" driver.out || { cat driver.out; fail "kernel driver"; }

# Two processes side by side on one USB logger, each in an environment of
# its own (a desktop session beside a service, say): the lister's device
# directory is another one, or one the library refuses; the logger's lock is
# the same for both all the same.
mkdir -p other/ezusb refused
chmod 0700 other other/ezusb
chmod 0777 refused
cat >two.sh <<SCRIPT
"$vkt" download 1 shared.bin >download.out 2>&1 &
download=\$!
lists=0
failures=0
while kill -0 \$download 2>/dev/null; do
  case \$((lists % 2)) in
    0) set -- XDG_RUNTIME_DIR="$dir/other" EZUSB_DEVICE_DIR="$dir/other/ezusb" ;;
    1) set -- XDG_RUNTIME_DIR="$dir/refused" EZUSB_DEVICE_DIR="$dir/refused" ;;
  esac
  if env "\$@" "$vkt" list >/dev/null 2>&1; then lists=\$((lists + 1)); else failures=\$((failures + 1)); fi
done
rc=0
wait \$download || rc=\$?
echo "listings during the download: \$lists, failed: \$failures"
[ "\$rc" -eq 0 ] || { echo "the download failed (\$rc)"; cat download.out; exit 1; }
[ "\$failures" -eq 0 ] && [ "\$lists" -gt 0 ]
SCRIPT
"$sim" --usb $volume -- sh two.sh || fail "two processes"
cmp socket.bin shared.bin || fail "the download beside the listings differs"

# A device node this user may not open (mode 0; root gives up overriding
# file modes first): plugged names it and says "permission denied".
cat >denied.sh <<SCRIPT
chmod 0 "\$UMOCKDEV_DIR/dev/bus/usb/001/005"
if [ "\$(id -u)" -eq 0 ]; then
  exec setpriv --bounding-set=-dac_override,-dac_read_search,-fowner "$vkt" plugged
fi
exec "$vkt" plugged
SCRIPT
rc=0
"$sim" --usb $volume -- sh denied.sh >denied.out 2>&1 || rc=$?
[ $rc -eq 1 ] || { cat denied.out; fail "plugged with a node it may not open: exit code $rc"; }
grep -q "logger at /dev/bus/usb/001/005 found, but this user may not open it: permission denied" denied.out ||
  { cat denied.out; fail "no permission line"; }

# Not listed (another pair, or none at all): nothing found, and plugged
# --verbose says where it looked and names the mass-storage device passed
# over: its place, its pair, its product string (sysfs) and how to list it.
for listed in dead:beef ""; do
  rc=0
  VKT_USB_DEVICES=$listed "$sim" --usb $volume -- "$vkt" plugged --verbose >unlisted.out 2>&1 || rc=$?
  [ $rc -eq 1 ] || { cat unlisted.out; fail "an unlisted logger was found ($listed)"; }
  grep -q "Ezusb-0: usb: listed ${listed:-nothing} (from VKT_USB_DEVICES)" unlisted.out ||
    { cat unlisted.out; fail "no report ($listed)"; }
  grep -q "Ezusb-0: socket: no $dir/dev/Ezusb-0" unlisted.out || { cat unlisted.out; fail "no socket line"; }
  grep -qF 'Ezusb-0: usb: 1-2 (1d6b:0104 "Data logger (emulated)", /dev/bus/usb/001/005) passed over: mass storage, not listed; if it is the logger, add it with: sudo vkt usb-setup add 1d6b:0104, or VKT_USB_DEVICES=1d6b:0104' unlisted.out ||
    { cat unlisted.out; fail "the logger passed over is not named ($listed)"; }
done
echo ok
