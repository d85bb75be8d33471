"""A local stand-in for the GFZ Potsdam Kp web service, for tests only.

`KpServer` answers GET /app/json/ on 127.0.0.1 (a free port) with the body,
status and delay a test chooses, and records every request it receives.
`origin_rewriter` wraps the real `requests.get`: it accepts only the service's
https JSON endpoint, records the call, and sends it unchanged but for the
origin to the local server.
"""
import http.server
import json
import threading
import urllib.parse


class _Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):  # noqa: N802 (http.server's naming)
        server = self.server.owner
        server.requests.append({"path": self.path, "headers": dict(self.headers)})
        if server.delay and server.stop.wait(server.delay):
            return
        body = server.body if isinstance(server.body, bytes) else server.body.encode("utf-8")
        try:
            self.send_response(server.status)
            self.send_header("Content-Type", server.content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client gave up (time-out test)

    def log_message(self, format, *args):  # keep test output quiet
        pass


class KpServer:
    def __init__(self):
        self.requests = []
        self.status = 200
        self.delay = 0.0
        self.content_type = "application/json"
        self.body = json.dumps({"datetime": [], "Kp": [], "status": []})
        self.stop = threading.Event()
        self._httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self._httpd.owner = self
        self._thread = threading.Thread(target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)

    @property
    def netloc(self):
        host, port = self._httpd.server_address[:2]
        return f"{host}:{port}"

    def answer(self, payload=None, *, body=None, status=200, delay=0.0):
        """Sets the next answers: `payload` as JSON, or a raw `body`."""
        self.body = body if body is not None else json.dumps(payload)
        self.status = status
        self.delay = delay

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join(timeout=5)


def origin_rewriter(real_get, netloc, calls):
    """A `requests.get` that serves the GFZ endpoint from `netloc` (http)."""

    def get(url, *args, **kwargs):
        parts = urllib.parse.urlsplit(url)
        assert parts.scheme == "https", url
        assert parts.path == "/app/json/" and not parts.query and not parts.fragment, url
        calls.append({"url": url, "args": args, "kwargs": kwargs})
        local = urllib.parse.urlunsplit(("http", netloc, parts.path, "", ""))
        return real_get(local, *args, **kwargs)

    return get
