#!/usr/bin/env bash
# Runs egl_demo and d3dm_scene against a copy of the module folder in which
# one module is missing, empty, garbage, cut short (half way into what is
# mapped, or to 4 KB), a folder, or built for another
# architecture, and checks that each program ends with status 1 (not a
# signal) and names the module and the reason on stderr.
#
#   module_errors.sh <output folder with the programs and modules>
set -uo pipefail
out=${1:?usage: $0 <output folder>}
work=$(mktemp -d /tmp/zel-module-errors.XXXXXX)
trap 'rm -rf "$work"' EXIT
export ZEL_REGISTRY_FILE=$work/registry
failed=0

# Where the last loadable segment of an ELF file ends in the file.
mapped_end() {
  local end=0 offset size
  while read -r offset size; do
    (( offset + size > end )) && end=$((offset + size))
  done < <(readelf -lW "$1" | awk '$1 == "LOAD" { print $2, $5 }')
  echo $end
}

# expect <program> <module file> <damage> <text expected on stderr>...
expect() {
  local program=$1 module=$2 damage=$3
  shift 3
  rm -rf "$work/modules"
  mkdir "$work/modules"
  cp "$out"/*.so "$work/modules/"
  local file=$work/modules/$module
  case $damage in
    missing) rm "$file" ;;
    empty) : >"$file" ;;
    garbage) head -c 6000 /dev/zero | tr '\0' 'Z' >"$file" ;;
    half) truncate -s $(($(mapped_end "$file") / 2)) "$file" ;;
    4k) truncate -s 4096 "$file" ;;
    arm) printf '\x28\x00' | dd of="$file" bs=1 seek=18 conv=notrunc status=none ;;
    folder) rm "$file" && mkdir "$file" ;;
  esac
  local stderr status
  stderr=$(ZEL_MODULE_PATH=$work/modules "$out/$program" "$work/out.png" 2>&1 >/dev/null)
  status=$?
  local problem=""
  [ $status -eq 1 ] || problem="exit status $status, expected 1"
  for text in "$@"; do
    [[ $stderr == *"$text"* ]] || problem="${problem:+$problem; }no \"$text\" in its messages"
  done
  if [ -n "$problem" ]; then
    echo "FAIL $program with $module $damage: $problem"
    echo "$stderr" | sed 's/^/    /'
    failed=$((failed + 1))
  else
    echo "ok   $program with $module $damage: $(echo "$stderr" | tail -n 1)"
  fi
}

m=$work/modules
expect d3dm_scene d3dm_zel.so missing "d3dm_zel.dll cannot be loaded: no file d3dm_zel.so in $m (error 126)"
expect d3dm_scene d3dm_zel.so half "d3dm_zel.dll cannot be loaded: $m/d3dm_zel.so: truncated: " "(error 193)"
expect d3dm_scene d3dm_zel.so 4k "d3dm_zel.dll cannot be loaded: $m/d3dm_zel.so: truncated: "
expect d3dm_scene d3dm_zel.so empty "d3dm_zel.dll cannot be loaded: $m/d3dm_zel.so: is empty (error 193)"
expect d3dm_scene d3dm_zel.so folder "$m/d3dm_zel.so: is a folder, not a module (error 5)"
expect d3dm_scene d3dm_zel.so arm "$m/d3dm_zel.so: built for 32-bit ARM, this process is"
expect egl_demo libEGL.so garbage "egl_demo: libEGL.dll cannot be loaded: $m/libEGL.so: not a shared library (no ELF header) (error 193)"
expect egl_demo libEGL.so half "egl_demo: libEGL.dll cannot be loaded: $m/libEGL.so: truncated: "
expect egl_demo libEGL_org.so missing "egl_demo: libEGL.dll: eglGetDisplay cannot be found: forwarded to libEGL_org.eglGetDisplay, whose module cannot be loaded: no file libegl_org.so in $m (error 127)"
expect egl_demo libEGL_org.so 4k "egl_demo: libEGL.dll: eglGetDisplay cannot be found: forwarded to libEGL_org.eglGetDisplay, whose module cannot be loaded: $m/libEGL_org.so: truncated: "
expect egl_demo libGLESv2.so missing "egl_demo: libGLESv2.dll cannot be loaded: no file libglesv2.so in $m (error 126)"
expect egl_demo libGLESv2.so half "egl_demo: libGLESv2.dll cannot be loaded: $m/libGLESv2.so: truncated: "
expect egl_demo libGLESv2.so empty "egl_demo: libGLESv2.dll cannot be loaded: $m/libGLESv2.so: is empty (error 193)"

echo "$((13 - failed)) passed, $failed failed"
[ $failed -eq 0 ]
