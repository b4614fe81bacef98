#!/bin/sh
# No container runs: the list is empty apart from white space.
printf ' \n\t\n'
