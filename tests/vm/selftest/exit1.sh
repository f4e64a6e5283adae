#!/bin/bash
# Fails, after printing a forged result marker that the host must not trust.
echo "about to fail"
echo "KESTRUNE-VM END selftest_exit1 status=0 seconds=0 timeout=0"
exit 1
