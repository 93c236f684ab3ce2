#!/usr/bin/env bash
# Fails when the application or updater modules reach a toolkit, X11 or Boost header, directly
# or through a header they include. Reads the compiler's dependency data that ninja keeps, so
# it checks what was really included, in the build folder given (default: build/).
set -euo pipefail

build="${1:-build}"
if [ ! -f "$build/build.ninja" ]; then
  echo "check-layers: no ninja build in $build" >&2
  exit 2
fi

forbidden='/(gtk-4\.0|gdk|webkitgtk-6\.0|webkit|X11|boost|glib-2\.0|gio-unix-2\.0|cairo|pango-1\.0|libsoup-3\.0)/'

report=$(ninja -C "$build" -t deps 2>/dev/null | awk -v bad="$forbidden" '
  /^[^ ].*: #deps/ {
    obj = $1; sub(/:$/, "", obj)
    watched = (obj ~ /\/Quillstar\// || obj ~ /\/FernhillUpdater\//) && obj !~ /CMakeFiles\/(.*_tests|quillstar_testsupport)\.dir/
    next
  }
  watched && $0 ~ bad { gsub(/^ +/, ""); print obj " -> " $0 }
')

if [ -z "$(ninja -C "$build" -t deps 2>/dev/null | grep -E '/(Quillstar|FernhillUpdater)/' | head -1)" ]; then
  echo "check-layers: $build has no dependency data for the application yet (build it first)" >&2
  exit 2
fi

if [ -n "$report" ]; then
  echo "Layering: src/Quillstar and src/FernhillUpdater must not include toolkit, X11 or Boost headers:" >&2
  printf '%s\n' "$report" | sort -u | head -40 >&2
  exit 1
fi
echo "Layering: src/Quillstar and src/FernhillUpdater include no toolkit, X11 or Boost header."
