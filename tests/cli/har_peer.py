# The peers of the HAR test. "serve <folder>": an HTTP/1.1 server with keep-alive that serves the folder's
# files, gzip-coded when the query names gzip and chunked when it names chunked, to one connection (or
# none within 30 s) and exits; prints its port first.
# "fetch <port> <path>...": GETs each path on one kept-alive connection and prints "fetched".
# "check <har> <folder> <url prefix> <path>...": checks that the HAR's entries are those requests, with
# the files served as their decoded bodies; prints "ok" or what differs.
import base64, gzip, http.client, http.server, json, os, sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 20

    def log_message(self, *args):
        pass

    def do_GET(self):
        path, _, query = self.path.partition("?")
        name = os.path.join(self.server.folder, path.lstrip("/"))
        if not os.path.isfile(name):
            body = b"not here"
            self.send_response(404)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        body = open(name, "rb").read()
        self.send_response(200)
        self.send_header("Content-Type", "text/html" if name.endswith(".html") else
                         "text/plain; charset=utf-8" if name.endswith(".txt") else "application/octet-stream")
        if "gzip" in query:
            body = gzip.compress(body)
            self.send_header("Content-Encoding", "gzip")
        if "chunked" in query:
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for at in range(0, len(body), 1000):
                piece = body[at:at + 1000]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)


def serve(folder):
    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    server.folder = folder
    server.timeout = 30
    print(server.server_address[1], flush=True)
    server.handle_request()


def fetch(port, paths):
    connection = http.client.HTTPConnection("127.0.0.1", int(port), timeout=20)
    for path in paths:
        connection.request("GET", path)
        connection.getresponse().read()
    connection.close()
    print("fetched")


def check(har, folder, prefix, paths):
    entries = json.load(open(har))["log"]["entries"]
    got = [(e["request"]["method"], e["request"]["url"]) for e in entries]
    want = [("GET", prefix + p) for p in paths]
    if got != want:
        return "entries %r, expected %r" % (got, want)
    for entry, path in zip(entries, paths):
        name = os.path.join(folder, path.partition("?")[0].lstrip("/"))
        status = entry["response"]["status"]
        if status != (200 if os.path.isfile(name) else 404):
            return "%s answered %d" % (path, status)
        if status != 200:
            continue
        content = entry["response"]["content"]
        body = content["text"].encode("utf-8")
        if content.get("encoding") == "base64":
            body = base64.b64decode(content["text"])
        if body != open(name, "rb").read():
            return "%s: body of %d bytes differs from the file" % (path, len(body))
    return "ok"


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "serve":
        serve(sys.argv[2])
    elif mode == "fetch":
        fetch(sys.argv[2], sys.argv[3:])
    else:
        print(check(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]))
