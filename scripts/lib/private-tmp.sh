#!/bin/sh
# A private /tmp inside a mount namespace of its own (the caller runs under
# `unshare --mount --propagation private`), so that files written under /tmp
# land in a scratch folder instead of the host's /tmp.
#
# Putting a folder on /tmp hides everything the host keeps there, including
# a checkout or build tree that lives under /tmp: the programs and files a
# test runs would vanish ("No such file or directory"). So every host path
# named as a KEEP argument that lies under /tmp has its top folder
# (/tmp/NAME) bound back at the same place first. That folder may hold the
# private folder itself (a scratch folder in a build tree under /tmp): the
# bind is not recursive, so it shows the folder's files, not this mount.
#
# Sourced (POSIX sh): hb_private_tmp PRIVATE_TMP [KEEP...]
# Run:                private-tmp.sh PRIVATE_TMP CMD [ARG...]
#   keeps CMD, its arguments, the working folder and this checkout, then
#   execs CMD (it keeps this PID).

hb_private_tmp() {
  hb_pt_dir=$1
  shift
  for hb_pt_path in "$@"; do
    case $hb_pt_path in
      /tmp/?*) ;;
      *) continue ;;
    esac
    hb_pt_rest=${hb_pt_path#/tmp/}
    hb_pt_top=/tmp/${hb_pt_rest%%/*}
    [ -e "$hb_pt_top" ] || continue
    [ -e "$hb_pt_dir/${hb_pt_top#/tmp/}" ] && mountpoint -q "$hb_pt_dir/${hb_pt_top#/tmp/}" && continue
    if [ -d "$hb_pt_top" ]; then
      mkdir -p "$hb_pt_dir/${hb_pt_top#/tmp/}" || return 1
    else
      : >>"$hb_pt_dir/${hb_pt_top#/tmp/}" || return 1
    fi
    mount --bind "$hb_pt_top" "$hb_pt_dir/${hb_pt_top#/tmp/}" || return 1
  done
  # Recursive, so that the folders bound back come along.
  mount --rbind "$hb_pt_dir" /tmp
}

case ${0##*/} in
  private-tmp.sh)
    hb_pt_self=$(cd "$(dirname "$0")/../.." && pwd)
    hb_pt_tmp=$1
    shift
    hb_private_tmp "$hb_pt_tmp" "$@" "$PWD" "$hb_pt_self" || exit 1
    exec "$@"
    ;;
esac
