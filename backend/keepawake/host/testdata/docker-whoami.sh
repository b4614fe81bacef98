#!/bin/sh
# Records who ran it, where and with what environment in "seen" beside it,
# then reports no containers.
here=$(dirname "$0")
{
  echo "ids $(id -u) $(id -g) $(id -G)"
  echo "dir $(pwd)"
  env | sort | sed 's/^/env /'
} >>"$here/seen"
