#!/usr/bin/env python3
"""Writes a representative agent runtime log for timing the redaction pass.

The log is JSON lines as the endpoint writes them: prompts, tool calls with
shell commands, tool results with file contents and command output, and
assistant text. About one line in forty carries a secret, drawn from thirty
different kinds (headers, URL user-info, command-line passwords, assigned
values, JSON members and vendor tokens), so that a 30 MB log holds about 210
of them. Output is deterministic for a given seed.

    bench/redact_corpus.py --size 30000000 --secrets 210 > corpus.jsonl
    time build-bench/tools/devkit/wispen-devkit redact < corpus.jsonl > /dev/null
"""

import argparse
import json
import random
import string
import sys

ALNUM = string.ascii_letters + string.digits


def word(rng, n, alphabet=ALNUM):
    return "".join(rng.choice(alphabet) for _ in range(n))


def hexw(rng, n):
    return word(rng, n, "0123456789abcdef")


# Thirty kinds of secret, each a function of the generator giving a text that
# an agent could plausibly have typed or read.
SECRETS = [
    lambda r: f"Authorization: Bearer {word(r, 32)}",
    lambda r: f"git clone https://alice:{word(r, 14)}@git.example.com/team/repo.git",
    lambda r: f"curl -u deploy:{word(r, 12)} https://ci.example.com/api/v1/jobs",
    lambda r: f"export API_TOKEN={word(r, 24)}",
    lambda r: '{"client_secret": "' + word(r, 20) + '"}',
    lambda r: f"AKIA{word(r, 16, string.ascii_uppercase + string.digits)} "
    f"{word(r, 40, ALNUM + '/+')}",
    lambda r: f"ghp_{word(r, 36)}",
    lambda r: f"glpat-{word(r, 20)}",
    lambda r: f"eyJhbGciOiJIUzI1NiJ9.eyJ{word(r, 30)}.{word(r, 40)}",
    lambda r: f"mysql -u root -p{word(r, 14)} production",
    lambda r: f"OPENAI key sk-{word(r, 48)}",
    lambda r: f"github_pat_{word(r, 82, ALNUM + '_')}",
    lambda r: f"xoxb-{word(r, 12, string.digits)}-{word(r, 24)}",
    lambda r: f"sk_live_{word(r, 24)}",
    lambda r: f"whsec_{word(r, 32)}",
    lambda r: f"AIza{word(r, 35)}",
    lambda r: f"ya29.a0{word(r, 40)}",
    lambda r: f"npm_{word(r, 36)}",
    lambda r: f"hf_{word(r, 34)}",
    lambda r: f"hvs.{word(r, 24)}",
    lambda r: f"gsk_{word(r, 52)}",
    lambda r: f"r8_{word(r, 37)}",
    lambda r: f"lsv2_pt_{hexw(r, 32)}_{hexw(r, 10)}",
    lambda r: f"dop_v1_{hexw(r, 64)}",
    lambda r: f"shpat_{hexw(r, 32)}",
    lambda r: f"SG.{word(r, 22)}.{word(r, 43)}",
    lambda r: f"PMAK-{hexw(r, 24)}-{hexw(r, 34)}",
    lambda r: f"DATABASE_URL=postgres://app:{word(r, 16)}@db.internal:5432/app",
    lambda r: f"https://hooks.slack.com/services/T{word(r, 8)}/B{word(r, 8)}/{word(r, 24)}",
    lambda r: f"sshpass -p '{word(r, 12)}' ssh admin@bastion.example.com",
]

WORDS = (
    "the build test file change function value return error module parser writer "
    "config session event handler rule review branch commit merge fixture output "
    "input line record schema cursor state report check path folder index cache"
).split()

CODE = [
    "def load(path):\n    with open(path) as f:\n        return json.load(f)\n",
    "for (size_t i = 0; i < n; ++i) {\n  total += values[i];\n}\n",
    "if err != nil {\n\treturn fmt.Errorf(\"read %s: %w\", name, err)\n}\n",
    "const items = list.filter((x) => x.enabled).map((x) => x.id);\n",
    "SELECT id, name FROM users WHERE created_at > ? ORDER BY id LIMIT 50;\n",
]


def prose(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n)).capitalize() + "."


def body(rng, size):
    parts = []
    total = 0
    while total < size:
        if rng.random() < 0.4:
            p = rng.choice(CODE)
        else:
            p = prose(rng, rng.randint(8, 30)) + "\n"
        parts.append(p)
        total += len(p)
    return "".join(parts)


def event(rng, n, text, kind):
    e = {
        "id": f"evt_{n:08d}",
        "ts": f"2026-01-01T00:{(n // 60) % 60:02d}:{n % 60:02d}Z",
        "harness": "claude",
        "session_id": "sess-0001",
        "kind": kind,
    }
    if kind == "tool_call":
        e["tool"] = {"name": "Bash", "input": {"command": text}}
    elif kind == "tool_result":
        e["tool"] = {"name": "Read", "output": text}
    else:
        e["text"] = text
    return json.dumps(e, separators=(",", ":")) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=30_000_000)
    ap.add_argument("--secrets", type=int, default=210)
    ap.add_argument("--seed", type=int, default=7)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    out = sys.stdout
    written = 0
    n = 0
    # Secrets are placed at evenly spread byte positions.
    every = max(1, a.size // max(1, a.secrets))
    next_secret = every // 2
    placed = 0
    kinds = ["prompt", "tool_call", "tool_result", "assistant"]
    while written < a.size:
        kind = rng.choice(kinds)
        if kind == "tool_call":
            text = rng.choice(["ls -la", "make test", "git status", "grep -rn TODO src"])
        else:
            text = body(rng, rng.randint(200, 6000))
        if placed < a.secrets and written >= next_secret:
            s = SECRETS[placed % len(SECRETS)](rng)
            if kind == "tool_call":
                text = s
            else:
                # On a line of its own, as a command or a setting is.
                cut = text.find("\n", rng.randint(0, len(text)))
                cut = len(text) if cut < 0 else cut + 1
                text = text[:cut] + s + "\n" + text[cut:]
            placed += 1
            next_secret += every
        line = event(rng, n, text, kind)
        out.write(line)
        written += len(line)
        n += 1
    print(f"{written} bytes, {n} lines, {placed} secrets", file=sys.stderr)


if __name__ == "__main__":
    main()
