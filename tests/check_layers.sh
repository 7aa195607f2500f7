#!/bin/sh
# check_layers.sh SOURCE_DIR: fails when a file includes a header of a layer
# above its own, or defines a member of a class that another layer declares.
# Each folder may include only the folders before it:
#   common/  <-  api/platform/ (with devices/)  <-  api/transport/  <-  api/logger/  <-  api/exports/
#                                                                               <-  api/handles/
#   (exports/ and handles/ are the library's two faces, side by side: neither includes the other)
#   common/  <-  emulator/
#   api/include/VKT_API.h  <-  cli/, checktool/, Demo_Code/ (the public header only)
set -eu
root=$1
status=0

# forbid FOLDER PATTERN WHY: no quoted include in FOLDER may match PATTERN.
forbid() {
  folder=$1 pattern=$2 why=$3
  [ -d "$root/$folder" ] || return 0
  hits=$(grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]+\"($pattern)" "$root/$folder" \
           --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.c' || true)
  if [ -n "$hits" ]; then
    echo "$folder: $why:"
    echo "$hits" | sed "s|$root/||"
    status=1
  fi
}

api_layers='platform/|transport/|logger/|exports/|handles/'
forbid common "$api_layers|VKT_API\.h|[a-z_]+_(device|server|volume)\.h" "shared code includes neither side"
forbid api/platform 'transport/|logger/|exports/|handles/' "the platform layer includes no layer above it"
forbid api/transport 'logger/|exports/|handles/' "the transport includes no layer above it"
forbid api/logger 'exports/|handles/' "the logger layer includes neither face"
forbid api/exports 'handles/' "the exports include nothing of the handles"
forbid api/handles 'exports/' "the handles include nothing of the exports"
forbid emulator "$api_layers|VKT_API\.h" "the emulator is reached through the device link only"
for program in cli checktool Demo_Code; do
  forbid $program "$api_layers|byte_order\.h|device_link/" "programs use the public header only"
done
# No layer defines a member of a class that another layer declares (a
# header of the transport declaring what the logger defines is a crossing
# that the includes do not show).
layers="api/platform api/transport api/logger api/exports api/handles"
for layer in $layers; do
  [ -d "$root/$layer" ] || continue
  classes=$(grep -rhoE '^[[:space:]]*(class|struct)[[:space:]]+[A-Z][A-Za-z0-9_]*([[:space:]]+final)?[[:space:]]*([{:]|$)' \
              "$root/$layer" --include='*.h' | awk '{print $2}' | sort -u)
  for other in $layers; do
    [ "$other" != "$layer" ] && [ -d "$root/$other" ] || continue
    for class in $classes; do
      hits=$(grep -rnE "^[A-Za-z_][^;]*[^:A-Za-z0-9_]$class::~?[A-Za-z_][A-Za-z0-9_]*\(|^$class::~?[A-Za-z_][A-Za-z0-9_]*\(" \
               "$root/$other" --include='*.cpp' | grep -v ';[[:space:]]*$' || true)
      if [ -n "$hits" ]; then
        echo "$other defines members of $class, which $layer declares:"
        echo "$hits" | sed "s|$root/||"
        status=1
      fi
    done
  done
done
[ $status -eq 0 ] && echo "layers: every include points down, and every member is defined in its own layer"
exit $status
