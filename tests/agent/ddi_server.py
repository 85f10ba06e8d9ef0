"""A fleet server's device API (hawkBit DDI) for the agent's tests: loopback
only, one assigned action, and faults on command.

Written from docs of the API's facts; it keeps what a test checks: every
request, the feedback, the configData and the artifact bytes it sent. As
hawkBit does, it holds an action that needs consent behind confirmationBase
until the device (or the operator) confirms it, and a closed maintenance
window is sent as update "skip" with maintenanceWindow "unavailable".

Run as a program it serves one image to try the agent by hand:
    python3 tests/agent/ddi_server.py --port PORT --dir DIR --image FILE [--controller ID]
(token "secret", its CA in DIR/ca.pem), printing each feedback it receives,
until it is stopped or --seconds have passed.
"""

import argparse
import hashlib
import http.server
import json
import os
import socket
import signal
import ssl
import subprocess
import sys
import threading
import time

TENANT = "DEFAULT"
EXECUTIONS = {"proceeding", "scheduled", "resumed", "download", "downloaded", "closed",
              "canceled", "rejected"}
FINISHED = {"success", "failure", "none"}


def valid_status(document):
    """Whether a feedback body is one hawkBit takes: execution and finished of
    its words, code a number, details a list of strings."""
    status = document.get("status") if isinstance(document, dict) else None
    if not isinstance(status, dict) or status.get("execution") not in EXECUTIONS:
        return False
    result = status.get("result")
    if not isinstance(result, dict) or result.get("finished") not in FINISHED:
        return False
    if "code" in status and not isinstance(status["code"], int):
        return False
    details = status.get("details", [])
    return isinstance(details, list) and all(isinstance(line, str) for line in details)


def valid_confirmation(document):
    """A confirmation feedback: "confirmed" or "denied", optional code and details."""
    if not isinstance(document, dict) or document.get("confirmation") not in ("confirmed", "denied"):
        return False
    if "code" in document and not isinstance(document["code"], int):
        return False
    details = document.get("details", [])
    return isinstance(details, list) and all(isinstance(line, str) for line in details)


def make_certificates(directory):
    """A test CA and a certificate for 127.0.0.1 signed by it; returns the
    paths (ca, cert, key). A second, unrelated CA is made as other-ca.pem."""

    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)

    ca_key = os.path.join(directory, "ca.key")
    ca = os.path.join(directory, "ca.pem")
    key = os.path.join(directory, "server.key")
    csr = os.path.join(directory, "server.csr")
    cert = os.path.join(directory, "server.pem")
    ext = os.path.join(directory, "server.ext")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "2",
            "-subj", "/CN=agent test CA")
    openssl("req", *ec, "-keyout", os.path.join(directory, "other-ca.key"), "-x509",
            "-out", os.path.join(directory, "other-ca.pem"), "-days", "2",
            "-subj", "/CN=other CA")
    openssl("req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
            "-out", cert, "-days", "2", "-extfile", ext)
    # The camera's own certificate, for servers behind a proxy that checks one.
    client_csr = os.path.join(directory, "client.csr")
    openssl("req", *ec, "-keyout", os.path.join(directory, "client.key"), "-out", client_csr,
            "-subj", "/CN=cam1")
    openssl("x509", "-req", "-in", client_csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
            "-out", os.path.join(directory, "client.pem"), "-days", "2")
    return ca, cert, key


class Faults:
    """What the server does wrong, set by a test before or between polls."""

    def __init__(self):
        self.status = {}          # request kind ("poll", "deployment", "artifact", ...) -> HTTP status
        self.drop_after = None    # the next artifact answer closes after this many body bytes
        self.stall_after = None   # the next artifact answer stops sending after this many bytes...
        self.stall_seconds = 0    # ...for this long, then closes
        self.wrong_hash = False   # the deployment announces another SHA-256
        self.ignore_range = False
        self.cancel_from_poll = None   # polls from this one (1-based) offer cancelAction
        self.window_open_from_poll = None  # polls before this one say "unavailable"
        self.update_handling = "forced"    # while the window is open (or there is none)
        self.pace_seconds = 0     # a pause after each 16 KiB of an artifact: a slow link
        # Links that lead elsewhere: "deploymentBase", "cancelAction",
        # "configData" or "download" -> the origin put in place of the server's.
        self.link_origin = {}
        self.edit = {}            # request kind -> a function that changes the answer's document
        # Request kind -> (bytes, framing): an answer of that size, "length"
        # announced in a Content-Length or "chunked"; sent until the peer hangs up.
        self.huge_answer = {}


class DdiServer:
    def __init__(self, directory, artifact, controller="cam1", token="secret",
                 action_id="17", version="40.7.0.81", sleep="00:00:01",
                 require_client_certificate=False, port=0, log=None, certificates=None,
                 tls=True):
        self.artifact = artifact
        self.controller = controller
        self.token = token        # None: any request is answered (a foreign server)
        self.action_id = action_id
        self.cancel_id = "18"
        self.version = version
        self.sleep = sleep
        self.faults = Faults()
        self.assigned = True
        # The action waits for consent: the poll offers confirmationBase, not
        # deploymentBase, until a confirmation (the device's, or confirm()).
        self.awaiting_confirmation = False
        self.offer_config_data = False
        self.log = log            # a stream each feedback is printed to
        self.lock = threading.Lock()
        self.requests = []        # (kind, method, path, range header or None)
        self.headers = []         # each request's headers, as (name, value) pairs
        self.huge_bytes_sent = 0  # of the huge answers, before the peer hung up
        self.feedback = []        # the deployment's feedback bodies, parsed
        self.cancel_feedback = []
        self.confirmation_feedback = []
        self.config_data = []
        self.artifact_bytes_sent = 0
        self.polls = 0
        self.poll_times = []     # of the polls answered
        self.request_times = []  # (kind, when) of every request, refused or not
        # A second server on another port shares the first one's certificates,
        # so that only the agent's own rules keep it from being trusted.
        self.ca, cert, key = certificates or make_certificates(directory)
        self.certificates = (self.ca, cert, key)
        self.other_ca = os.path.join(directory, "other-ca.pem")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.client_cert = os.path.join(directory, "client.pem")
        self.client_key = os.path.join(directory, "client.key")
        if require_client_certificate:
            context.verify_mode = ssl.CERT_REQUIRED
            context.load_verify_locations(self.ca)
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                server._handle(self, "GET")

            def do_POST(self):
                server._handle(self, "POST")

            def do_PUT(self):
                server._handle(self, "PUT")

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.httpd.daemon_threads = True
        if tls:
            self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.url = "%s://127.0.0.1:%d" % ("https" if tls else "http", self.port)
        self.thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.05})
        self.thread.daemon = True
        self.thread.start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(timeout=10)

    # What the tests read.
    def kinds(self):
        with self.lock:
            return [r[0] for r in self.requests]

    def executions(self):
        with self.lock:
            return [(f["status"]["execution"], f["status"]["result"]["finished"]) for f in self.feedback]

    def details(self):
        with self.lock:
            return [line for f in self.feedback for line in f["status"].get("details", [])]

    def codes(self):
        with self.lock:
            return [f["status"].get("code") for f in self.feedback]

    def confirm(self):
        """The operator's consent at the server (hawkBit: auto-confirm
        switched on for the target): the deployment is offered from the
        next poll on."""
        self.awaiting_confirmation = False

    # The API.
    def base(self):
        return "/%s/controller/v1/%s" % (TENANT, self.controller)

    def artifact_path(self):
        return self.base() + "/softwaremodules/5/artifacts/upfw.bin"

    def _kind(self, method, path):
        base = self.base()
        path = path.split("?")[0]
        if path == base:
            return "poll"
        if path == base + "/deploymentBase/" + self.action_id:
            return "deployment"
        if path == base + "/deploymentBase/" + self.action_id + "/feedback":
            return "feedback"
        if path == base + "/confirmationBase/" + self.action_id:
            return "confirmation"
        if path == base + "/confirmationBase/" + self.action_id + "/feedback":
            return "confirmation-feedback"
        if path == base + "/cancelAction/" + self.cancel_id:
            return "cancel"
        if path == base + "/cancelAction/" + self.cancel_id + "/feedback":
            return "cancel-feedback"
        if path == base + "/configData":
            return "configData"
        if path == self.artifact_path():
            return "artifact"
        return "unknown"

    def _origin(self, link):
        return self.faults.link_origin.get(link, self.url)

    def _send_json(self, handler, status, document):
        edit = self.faults.edit.get(getattr(handler, "kind", None))
        if edit is not None and status == 200:
            document = edit(document)
        huge = self.faults.huge_answer.get(getattr(handler, "kind", None))
        if huge is not None and status == 200:
            return self._send_huge(handler, *huge)
        body = json.dumps(document).encode()
        handler.send_response(status)
        handler.send_header("Content-Type", "application/hal+json")
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        handler.wfile.write(body)

    def _handle(self, handler, method):
        kind = self._kind(method, handler.path)
        length = int(handler.headers.get("Content-Length") or 0)
        body = handler.rfile.read(length) if length else b""
        handler.kind = kind
        with self.lock:
            self.requests.append((kind, method, handler.path, handler.headers.get("Range")))
            self.headers.append(list(handler.headers.items()))
            self.request_times.append((kind, time.monotonic()))
        if self.token is not None and handler.headers.get("Authorization") != "TargetToken " + self.token:
            return self._send_json(handler, 401, {"message": "unauthorized"})
        forced = self.faults.status.get(kind)
        if forced:
            return self._send_json(handler, forced, {"message": "fault"})
        if kind == "poll":
            return self._poll(handler)
        if kind == "deployment" and self.assigned and not self.awaiting_confirmation:
            return self._deployment(handler, "deployment")
        if kind == "confirmation" and method == "GET" and self.assigned and self.awaiting_confirmation:
            return self._deployment(handler, "confirmation")
        if kind == "confirmation-feedback" and method == "POST" and self.assigned:
            answer = self._json(body)
            if not valid_confirmation(answer):
                return self._send_json(handler, 400, {"message": "bad confirmation"})
            with self.lock:
                self.confirmation_feedback.append(answer)
            self._print("confirmation", answer["confirmation"], answer.get("details", []))
            # A denial leaves the action waiting for consent.
            if answer["confirmation"] == "confirmed":
                self.awaiting_confirmation = False
            return self._send_json(handler, 200, {})
        if kind == "feedback" and method == "POST":
            status = self._json(body)
            if not valid_status(status):
                return self._send_json(handler, 400, {"message": "bad feedback"})
            with self.lock:
                self.feedback.append(status)
            self._print("feedback", "%s/%s" % (status["status"]["execution"],
                                               status["status"]["result"]["finished"]),
                        status["status"].get("details", []))
            if status["status"]["execution"] == "closed":
                self.assigned = False
            return self._send_json(handler, 200, {})
        if kind == "cancel" and self.assigned:
            return self._send_json(handler, 200, {"id": self.cancel_id,
                                                  "cancelAction": {"stopId": self.action_id}})
        if kind == "cancel-feedback" and method == "POST":
            status = json.loads(body)
            with self.lock:
                self.cancel_feedback.append(status)
            if status["status"]["execution"] == "closed":
                self.assigned = False
            return self._send_json(handler, 200, {})
        if kind == "configData" and method == "PUT":
            with self.lock:
                self.config_data.append(json.loads(body))
            self.offer_config_data = False
            return self._send_json(handler, 200, {})
        if kind == "artifact" and method == "GET":
            return self._artifact(handler)
        return self._send_json(handler, 404, {"message": "not found"})

    def _poll(self, handler):
        with self.lock:
            self.polls += 1
            self.poll_times.append(time.monotonic())
            number = self.polls
        links = {}
        cancel_from = self.faults.cancel_from_poll
        if self.assigned and cancel_from is not None and number >= cancel_from:
            links["cancelAction"] = {"href": self._origin("cancelAction") + self.base() +
                                     "/cancelAction/" + self.cancel_id}
        elif self.assigned and self.awaiting_confirmation:
            links["confirmationBase"] = {"href": self.url + self.base() + "/confirmationBase/" +
                                         self.action_id + "?c=-2129030598"}
        elif self.assigned:
            links["deploymentBase"] = {"href": self._origin("deploymentBase") + self.base() +
                                       "/deploymentBase/" + self.action_id + "?c=-2129030598"}
        if self.offer_config_data:
            links["configData"] = {"href": self._origin("configData") + self.base() + "/configData"}
        self._send_json(handler, 200, {"config": {"polling": {"sleep": self.sleep}}, "_links": links})

    @staticmethod
    def _json(body):
        try:
            return json.loads(body)
        except ValueError:
            return None

    def _print(self, what, state, details):
        if self.log is not None:
            self.log.write("%s %s: %s %s\n" % (what, self.action_id, state, " | ".join(details)))
            self.log.flush()

    def _deployment(self, handler, key):
        """deploymentBase's answer, or confirmationBase's (the same under
        "confirmation")."""
        digest = hashlib.sha256(self.artifact).hexdigest()
        if self.faults.wrong_hash:
            digest = hashlib.sha256(self.artifact + b"x").hexdigest()
        deployment = {"download": "forced", "update": self.faults.update_handling,
                      "chunks": [{"part": "os", "version": self.version, "name": "camera firmware",
                                  "artifacts": [{"filename": "upfw.bin", "size": len(self.artifact),
                                                 "hashes": {"sha1": hashlib.sha1(self.artifact).hexdigest(),
                                                            "md5": hashlib.md5(self.artifact).hexdigest(),
                                                            "sha256": digest},
                                                 "_links": {"download": {"href": self._origin("download") +
                                                                                   self.artifact_path()}}}]}]}
        window_from = self.faults.window_open_from_poll
        if window_from is not None and self.polls < window_from:
            # hawkBit: download allowed, installation not.
            deployment.update(update="skip", maintenanceWindow="unavailable")
        elif window_from is not None:
            deployment["maintenanceWindow"] = "available"
        status = "WAIT_FOR_CONFIRMATION" if key == "confirmation" else "RUNNING"
        self._send_json(handler, 200, {"id": self.action_id, key: deployment,
                                       "actionHistory": {"status": status, "messages": []}})

    def _send_huge(self, handler, size, framing):
        handler.send_response(200)
        handler.send_header("Content-Type", "application/hal+json")
        if framing == "length":
            handler.send_header("Content-Length", str(size))
        else:
            handler.send_header("Transfer-Encoding", "chunked")
        handler.end_headers()
        handler.close_connection = True
        piece = b"[" + b" " * 65534 + b"\n"
        sent = 0
        try:
            while sent < size:
                part = piece[:min(len(piece), size - sent)]
                handler.wfile.write(part if framing == "length" else
                                    b"%x\r\n%s\r\n" % (len(part), part))
                sent += len(part)
                with self.lock:
                    self.huge_bytes_sent = sent
            if framing != "length":
                handler.wfile.write(b"0\r\n\r\n")
        except OSError:
            pass

    def _artifact(self, handler):
        start = 0
        wanted = handler.headers.get("Range")
        if wanted and not self.faults.ignore_range:
            start = int(wanted.split("=")[1].split("-")[0])
        body = self.artifact[start:]
        if start:
            handler.send_response(206)
            handler.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(self.artifact) - 1, len(self.artifact)))
        else:
            handler.send_response(200)
        handler.send_header("Content-Type", "application/octet-stream")
        handler.send_header("Accept-Ranges", "bytes")
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        cut = None
        stall = 0
        if self.faults.drop_after is not None:
            cut, self.faults.drop_after = self.faults.drop_after, None
        elif self.faults.stall_after is not None:
            cut, self.faults.stall_after = self.faults.stall_after, None
            stall = self.faults.stall_seconds
        sent = body if cut is None else body[:cut]
        for offset in range(0, len(sent), 16384):
            piece = sent[offset:offset + 16384]
            try:
                handler.wfile.write(piece)
                handler.wfile.flush()
            except OSError:
                return
            with self.lock:
                self.artifact_bytes_sent += len(piece)
            time.sleep(self.faults.pace_seconds)
        if cut is not None:
            time.sleep(stall)
            handler.close_connection = True
            try:
                handler.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def main():
    parser = argparse.ArgumentParser(description="the suite's DDI server, serving one image")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--dir", required=True, help="where its certificates go (ca.pem)")
    parser.add_argument("--image", required=True)
    parser.add_argument("--controller", default="cam1")
    parser.add_argument("--version", default="40.7.0.81")
    parser.add_argument("--consent", action="store_true", help="the action waits for consent")
    parser.add_argument("--seconds", type=float, default=600, help="it stops after this long")
    args = parser.parse_args()
    with open(args.image, "rb") as f:
        image = f.read()
    server = DdiServer(args.dir, image, controller=args.controller, version=args.version,
                       port=args.port, log=sys.stdout)
    server.awaiting_confirmation = args.consent
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    print("serving %s (controller %s, token secret, CA %s)" % (server.url, args.controller, server.ca),
          flush=True)
    # Bounded in time and in requests, whoever forgets to stop it.
    end = time.monotonic() + args.seconds
    while not stop.wait(0.2) and time.monotonic() < end and len(server.requests) < 10000:
        pass
    server.stop()


if __name__ == "__main__":
    main()
