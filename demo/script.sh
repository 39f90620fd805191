#!/bin/sh
# A sample background job for the driver: one line per run, in out.txt.
echo "script.sh ran at $(date '+%Y-%m-%d %H:%M:%S')"
