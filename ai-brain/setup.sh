#!/bin/bash
# Creates the service's virtual environment in $VESKEL_VENV. The stand-in needs only the
# standard library, so no packages are installed.
set -euo pipefail
: "${VESKEL_VENV:?VESKEL_VENV is not set}"
python3 -m venv --without-pip "$VESKEL_VENV"
