#!/bin/sh
# Builds the consumer with a plain compiler command and pkg-config, then runs
# it. Arguments: the staged prefix, the compiler, a work directory, and any
# compiler flags.
set -eu
stage=$1 cxx=$2 work=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work"
PKG_CONFIG_PATH=$(find "$stage" -type d -name pkgconfig | head -n 1)
export PKG_CONFIG_PATH
# shellcheck disable=SC2046 # pkg-config's output is meant to be split
"$cxx" "$@" -std=c++17 "$here/../consumer.cpp" -o "$work/consumer" $(pkg-config --cflags --libs subprocess)
# A shared build's library is found where the stage put it.
LD_LIBRARY_PATH=$(dirname "$PKG_CONFIG_PATH")${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} "$work/consumer"
