#!/bin/sh
# One byte more than the probe keeps, all of it white space.
head -c 1025 /dev/zero | tr '\0' ' '
