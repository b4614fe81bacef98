#!/bin/sh
# One running container.
echo 4f2a9c81d3e7
