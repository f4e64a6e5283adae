#!/bin/bash
# Stops the guest in the middle of the run, as a crash would.
echo "powering off"
/bin/busybox poweroff -f
sleep 1000
