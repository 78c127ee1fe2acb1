#!/usr/bin/env python3
"""Runs the end-to-end tests against each runtime's newest published version.

Usage: latest.py --build BUILD_DIR [RUNTIME ...]

Asks npm for the newest version of every runtime pinned in runtimes.json,
and of the other packages that publish it now (its "latest_also"), runs
e2e.py for each with that version (installed beside the pinned one under
BUILD_DIR/e2e/runtimes), and prints a table of runtime, pinned version,
latest version and the result. Not part of the test suite: it reaches the
registry for versions the pins do not hold. Exit status 1 when any run fails.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def latest_version(package):
    p = subprocess.run(["npm", "view", package, "version"], capture_output=True, text=True,
                       env=dict(os.environ, npm_config_update_notifier="false"))
    if p.returncode != 0:
        return None, p.stderr.strip().splitlines()[-1:] or ["npm view failed"]
    return p.stdout.strip(), None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("runtimes", nargs="*")
    args = ap.parse_args()
    with open(os.path.join(HERE, "runtimes.json")) as f:
        pins = {k: v for k, v in json.load(f).items() if not k.startswith("_")}
    names = args.runtimes or list(pins)
    rows = []
    runs = []
    for name in names:
        if name not in pins:
            sys.exit(f"latest: {name!r} is not pinned in runtimes.json")
        # The pinned package, then the others that publish the runtime now
        # (its "latest_also"), each a row of its own.
        runs.append((name, name, pins[name]["package"], pins[name]["version"]))
        for package in pins[name].get("latest_also") or []:
            runs.append((name, f"{name} ({package})", package, pins[name]["version"]))
    for name, row, package, pinned in runs:
        latest, err = latest_version(package)
        if latest is None:
            rows.append((row, pinned, "?", "unknown: " + err[0]))
            continue
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            json.dump({name: {"package": package, "version": latest}}, f)
            override = f.name
        started = time.monotonic()
        p = subprocess.run([sys.executable, os.path.join(HERE, "e2e.py"), name, "--build", args.build],
                           env=dict(os.environ, WISPEN_E2E_VERSIONS=override),
                           capture_output=True, text=True)
        os.unlink(override)
        took = time.monotonic() - started
        failures = [l for l in p.stdout.splitlines() if l.startswith("FAIL:")]
        if p.returncode == 0:
            result = f"pass ({took:.0f}s)"
        else:
            if failures:
                result = f"fail ({len(failures)} checks)"
            elif "in install" in p.stderr + p.stdout:
                result = "install failed"
            else:
                result = f"fail (exit {p.returncode})"
        rows.append((row, pinned, latest, result))
        print(f"{row}: {result}", flush=True)
        for line in failures[:10]:
            print("  " + line, flush=True)
        if p.returncode != 0 and not failures:
            print("  " + "\n  ".join((p.stderr or p.stdout).strip().splitlines()[-5:]), flush=True)
    widths = [max(len(str(r[i])) for r in rows + [("runtime", "pinned", "latest", "result")])
              for i in range(4)]
    print()
    for r in [("runtime", "pinned", "latest", "result")] + rows:
        print("  ".join(str(v).ljust(w) for v, w in zip(r, widths)).rstrip())
    sys.exit(0 if all(r[3].startswith("pass") for r in rows) else 1)


if __name__ == "__main__":
    main()
