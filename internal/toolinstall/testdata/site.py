# A stand-in download site on loopback: serves the files of a folder (GET and HEAD) and records
# each request with its User-Agent. Usage: site.py ROOT PORTFILE LOGFILE
import functools
import http.server
import os
import sys

root, portfile, logfile = sys.argv[1], sys.argv[2], sys.argv[3]


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def record(self):
        with open(logfile, "a") as f:
            f.write("%s %s %s\n" % (self.command, self.path, self.headers.get("User-Agent", "")))

    def do_GET(self):
        self.record()
        super().do_GET()

    def do_HEAD(self):
        self.record()
        super().do_HEAD()


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=root))
with open(portfile + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(portfile + ".tmp", portfile)
server.serve_forever()
