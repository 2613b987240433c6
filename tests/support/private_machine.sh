#!/bin/sh
# A program on a machine of its own, in a private mount namespace (run under unshare --mount, as
# root): private_machine.sh TMP ETC PROGRAM ARGS... TMP becomes /tmp, with every entry of the real
# /tmp bound back in (through a descriptor held on the real one, uncanonicalised, as /tmp/... names
# TMP by then) except the name under which older consoles kept the installation's backup, which
# tests plant themselves; ETC becomes /etc/zelmor (made on a copy of /etc whose entries are bound
# back, when there is none).
set -e
tmp=$1; etc=$2; shift 2
exec 3</tmp
mount --bind "$tmp" /tmp
for entry in /proc/$$/fd/3/* /proc/$$/fd/3/.[!.]*; do
  name=${entry##*/}
  case "$name" in zelmor_update_backup) continue;; esac
  if [ -L "$entry" ] || [ ! -e "$entry" ]; then continue; fi
  if [ -d "$entry" ]; then mkdir -p "/tmp/$name"; elif [ ! -e "/tmp/$name" ]; then : > "/tmp/$name"; fi
  mount --no-canonicalize --bind "$entry" "/tmp/$name" || true
done
exec 3<&-
if [ ! -d /etc/zelmor ]; then
  exec 4</etc
  mount -t tmpfs -o mode=755 tmpfs /etc
  for entry in /proc/$$/fd/4/* /proc/$$/fd/4/.[!.]*; do
    name=${entry##*/}
    if [ -L "$entry" ]; then ln -s "$(readlink "$entry")" "/etc/$name"; continue; fi
    if [ ! -e "$entry" ]; then continue; fi
    if [ -d "$entry" ]; then mkdir "/etc/$name"; else : > "/etc/$name"; fi
    mount --no-canonicalize --bind "$entry" "/etc/$name" || true
  done
  exec 4<&-
  mkdir /etc/zelmor
fi
mount --bind "$etc" /etc/zelmor
exec "$@"
