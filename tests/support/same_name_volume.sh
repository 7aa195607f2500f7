# shellcheck shell=sh
# same_name_volume SIM IMAGE FOLDER: writes IMAGE, a logger's volume whose
# four recordings go by two names as the library shows them: the first
# stored as "RC00001\001.VKT" and the second as "RC00001_.VKT" (a byte
# outside printable ASCII is shown as '_'), the third and fourth one
# directory entry twice ("RC000030.VKT"). FOLDER receives the bytes of each,
# as mtools copies them out of the volume, as 1.bin to 4.bin.
same_name_volume() {
  "$1" --recording 300000 --recording 70001 --recording 5000 --recording 1 --write-image "$2" >/dev/null
  for n in 1 2 3; do
    MTOOLS_SKIP_CHECK=1 mcopy -n -i "$2@@1M" "::RC0000${n}0.VKT" "$3/$n.bin"
  done
  cp "$3/3.bin" "$3/4.bin"
  # The directory entries, found by their stored names (8 + 3 bytes).
  set -- "$2" "$(grep -obUa RC000010VKT "$2" | cut -d: -f1)" "$(grep -obUa RC000020VKT "$2" | cut -d: -f1)" \
    "$(grep -obUa RC000030VKT "$2" | cut -d: -f1)" "$(grep -obUa RC000040VKT "$2" | cut -d: -f1)"
  printf '\001' | dd of="$1" bs=1 seek=$(($2 + 7)) conv=notrunc status=none
  printf 1_ | dd of="$1" bs=1 seek=$(($3 + 6)) conv=notrunc status=none
  dd if="$1" bs=1 skip="$4" count=32 status=none | dd of="$1" bs=1 seek="$5" conv=notrunc status=none
}
