#!/usr/bin/env bash
# Runs a program with a password and group database of its own (libnss-wrapper, the library
# given first), in which the current user's home is a fresh folder other than $HOME. The program
# learns that folder from QUILLSTAR_PASSWD_HOME; without the library it runs without it and says
# what is missing.
#
#   with-passwd-home.sh /usr/lib/x86_64-linux-gnu/libnss_wrapper.so program [arguments]
set -euo pipefail

library="$1"
shift
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT

if [[ ! -r "$library" ]]; then
  "$@"
  exit
fi

mkdir "$dir/passwd-home" "$dir/home"
printf '%s:x:%s:%s:%s:%s:/bin/sh\n' "$(id -un)" "$(id -u)" "$(id -g)" "$(id -un)" "$dir/passwd-home" >"$dir/passwd"
printf '%s:x:%s:\n' "$(id -gn)" "$(id -g)" >"$dir/group"
# $HOME with a trailing slash: the service is given it without.
HOME="$dir/home/" QUILLSTAR_PASSWD_HOME="$dir/passwd-home" \
  NSS_WRAPPER_PASSWD="$dir/passwd" NSS_WRAPPER_GROUP="$dir/group" \
  LD_PRELOAD="$library${LD_PRELOAD:+:$LD_PRELOAD}" "$@"
