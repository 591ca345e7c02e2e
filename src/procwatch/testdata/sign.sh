#!/bin/sh
# sign.sh IN OUT: OUT is IN with an Authenticode signature by a certificate made here for the
# purpose ("Ostrel Test Games", self-signed); its private key lives only while this runs.
set -eu
in=$1
out=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 3650 \
  -subj "/CN=Ostrel Test Games/O=Ostrel Tests" 2>/dev/null
rm -f "$out"
osslsigncode sign -certs "$work/cert.pem" -key "$work/key.pem" -n "Game" -h sha256 -in "$in" -out "$out" >/dev/null
