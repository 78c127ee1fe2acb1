# A loopback stand-in for the sign-up service: answers each POST with the
# next status of argv[2] (comma-separated; the last one repeats), appends
# every request body as one line to argv[3], and writes its port to argv[1]
# once it listens.
import http.server
import sys

statuses = [int(s) for s in sys.argv[2].split(",")]
bodies = sys.argv[3]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        with open(bodies, "ab") as f:
            f.write(body + b"\n")
        status = statuses.pop(0) if len(statuses) > 1 else statuses[0]
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
server.serve_forever()
