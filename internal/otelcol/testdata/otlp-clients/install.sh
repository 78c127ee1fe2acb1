#!/bin/sh
# Installs the pinned OTLP test clients into DIR with NPM. Offline, the build
# goes on and says so; the test that runs them then fails, naming what is
# missing, and the next build tries again.
npm="$1"
dir="$2"
if "$npm" install --prefix "$dir" --no-audit --no-fund --ignore-scripts --loglevel=error; then
  touch "$dir/installed.stamp"
else
  echo "warning: npm could not install the OTLP test clients in $dir; their test fails until it can"
fi
