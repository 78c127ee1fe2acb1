# A fake of the three upload targets for tests, on a loopback address:
# managed ingest (POST /v1/ingest/runtime), S3 (PUT with Signature Version 4,
# recomputed here), and Cloud Storage (a token endpoint at /token that checks
# the RS256 assertion with the openssl tool, then PUT with the bearer token).
#
# usage: fake_cloud.py DIR [HOST]. Prints the port on the first line of
# standard output. Each request is appended to DIR/requests.jsonl; answers are
# steered by DIR/control.json, read per request:
#   {"status": {"/path-prefix": code}, "aws": {"key": .., "secret": .., "region": ..},
#    "fail_after": {"/path-prefix": n}, "public_key": "PEM path", "token": "access token"}
# ("fail_after" answers 503 once n requests to the prefix were received;
# "echo": true answers with the request's headers).
import base64, gzip, hashlib, hmac, http.server, json, os, subprocess, sys, tempfile
import urllib.parse

DIR = sys.argv[1]
HOST = sys.argv[2] if len(sys.argv) > 2 else "127.0.0.1"


def control():
    try:
        with open(os.path.join(DIR, "control.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def sigv4_ok(method, raw_path, headers, body_hash, aws):
    auth = headers.get("authorization", "")
    if not auth.startswith("AWS4-HMAC-SHA256 "):
        return False
    parts = dict(p.strip().split("=", 1) for p in auth[len("AWS4-HMAC-SHA256 "):].split(","))
    cred = parts["Credential"].split("/")
    key, date, region, service = cred[0], cred[1], cred[2], cred[3]
    if key != aws.get("key") or region != aws.get("region") or service != "s3":
        return False
    signed = parts["SignedHeaders"].split(";")
    if signed != sorted(signed):
        return False
    path = raw_path.split("?", 1)[0]
    canon_uri = "/".join(urllib.parse.quote(urllib.parse.unquote(s), safe="-_.~")
                         for s in path.split("/"))
    canon_headers = "".join("%s:%s\n" % (h, " ".join(headers.get(h, "").split())) for h in signed)
    canonical = "\n".join([method, canon_uri, "", canon_headers, ";".join(signed), body_hash])
    amz_date = headers.get("x-amz-date", "")
    scope = "/".join([date, region, "s3", "aws4_request"])
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope,
                         hashlib.sha256(canonical.encode()).hexdigest()])
    k = ("AWS4" + aws.get("secret", "")).encode()
    for piece in (date, region, "s3", "aws4_request"):
        k = hmac.new(k, piece.encode(), hashlib.sha256).digest()
    want = hmac.new(k, to_sign.encode(), hashlib.sha256).hexdigest()
    return hmac.compare_digest(want, parts["Signature"])


def b64url(s):
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))


def jwt_ok(assertion, public_key):
    try:
        head, claims, sig = assertion.split(".")
    except ValueError:
        return False, {}
    with tempfile.TemporaryDirectory() as t:
        with open(os.path.join(t, "in"), "w") as f:
            f.write(head + "." + claims)
        with open(os.path.join(t, "sig"), "wb") as f:
            f.write(b64url(sig))
        r = subprocess.run(["openssl", "dgst", "-sha256", "-verify", public_key, "-signature",
                            os.path.join(t, "sig"), os.path.join(t, "in")],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return r.returncode == 0 and json.loads(b64url(head)) == {"alg": "RS256", "typ": "JWT"}, \
        json.loads(b64url(claims))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, code, body=b"", content_type="text/plain"):
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def seen(self, prefix):
        try:
            with open(os.path.join(DIR, "requests.jsonl")) as f:
                return sum(1 for line in f if json.loads(line)["path"].startswith(prefix))
        except OSError:
            return 0

    def handle_any(self):
        ctl = control()
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n)
        headers = {k.lower(): v for k, v in self.headers.items()}
        rec = {"method": self.command, "path": self.path, "headers": headers,
               "sha256": hashlib.sha256(body).hexdigest()}
        if headers.get("content-encoding") == "gzip":
            rec["text"] = gzip.decompress(body).decode("utf-8", "replace")
        code = 200
        reply = b""
        for prefix, c in ctl.get("status", {}).items():
            if self.path.startswith(prefix):
                code = c
        for prefix, n in ctl.get("fail_after", {}).items():
            if self.path.startswith(prefix) and self.seen(prefix) >= n:
                code = 503
        if self.command == "PUT" and "x-amz-date" in headers:
            rec["sigv4_ok"] = sigv4_ok(self.command, self.path, headers, rec["sha256"],
                                       ctl.get("aws", {}))
        if self.path == "/token":
            form = urllib.parse.parse_qs(body.decode())
            rec["form_grant"] = form.get("grant_type", [""])[0]
            ok, claims = jwt_ok(form.get("assertion", [""])[0], ctl.get("public_key", ""))
            rec["jwt_ok"] = ok
            rec["claims"] = claims
            if code == 200:
                if ok:
                    reply = json.dumps({"access_token": ctl.get("token", "tok"),
                                        "token_type": "Bearer", "expires_in": 3600}).encode()
                else:
                    code = 400
        with open(os.path.join(DIR, "requests.jsonl"), "a") as f:
            f.write(json.dumps(rec) + "\n")
        if ctl.get("echo"):
            # As an S3 signature error quotes the canonical request.
            reply = json.dumps(headers).encode()
        self.answer(code, reply or ("answer %d\n" % code).encode())

    do_POST = handle_any
    do_PUT = handle_any
    do_GET = handle_any


server = http.server.ThreadingHTTPServer((HOST, 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
