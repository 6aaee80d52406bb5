"""A small HTTP service on 127.0.0.1 that plays an outside service or a foreign
site: `answer(path)` gives (content type, body bytes) for every GET, and
`post(path, body, headers)` (when given) for every POST, with the request body
as bytes."""
import http.server
import threading


class FakeHttp:
    def __init__(self, answer, post=None):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.reply(*answer(self.path))

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                request = self.rfile.read(length)
                if post is None:
                    self.send_error(405)
                    return
                self.reply(*post(self.path, request, self.headers))

            def reply(self, ctype, body):
                self.send_response(200)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
