#!/bin/sh
# The engine is not started.
echo "Cannot connect to the Docker daemon" >&2
exit 1
