# A stand-in download site on loopback: serves the files of a folder (GET and HEAD) and records
# each request with its User-Agent. Usage: site.py ROOT PORTFILE LOGFILE
import functools
import http.server
import os
import sys
import time

root, portfile, logfile = sys.argv[1], sys.argv[2], sys.argv[3]


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def record(self):
        with open(logfile, "a") as f:
            f.write("%s %s %s\n" % (self.command, self.path, self.headers.get("User-Agent", "")))

    # Misbehaving downloads, by the first element of the path:
    #   /_endless/NAME    200 without a length, bytes without end
    #   /_hang/NAME       200 with a length of 1000000, 1000 bytes, then nothing while connected
    #   /_cut/NAME        200 with a length of 1000000, 1000 bytes, then the connection closes
    #   /_redirect/HOST/PORT/REST   302 to http://HOST:PORT/REST
    def misbehave(self):
        parts = self.path.split("/")
        kind = parts[1] if len(parts) > 2 else ""
        if kind == "_redirect":
            self.send_response(302)
            self.send_header("Location", "http://%s:%s/%s" % (parts[2], parts[3], "/".join(parts[4:])))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return True
        if kind not in ("_endless", "_hang", "_cut"):
            return False
        self.send_response(200)
        if kind != "_endless":
            self.send_header("Content-Length", "1000000")
        self.end_headers()
        try:
            if kind == "_endless":
                chunk = b"x" * 65536
                while True:
                    self.wfile.write(chunk)
            self.wfile.write(b"x" * 1000)
            self.wfile.flush()
            if kind == "_hang":
                time.sleep(3600)
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.close_connection = True
        return True

    def do_GET(self):
        self.record()
        if self.misbehave():
            return
        super().do_GET()

    def do_HEAD(self):
        self.record()
        super().do_HEAD()


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=root))
with open(portfile + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(portfile + ".tmp", portfile)
server.serve_forever()
