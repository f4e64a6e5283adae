#!/bin/bash
# Never ends on its own; its 3 s timeout must stop it.
trap '' TERM
echo "hanging"
sleep 1000
