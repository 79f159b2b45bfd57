"""Loopback HTTP stand-ins for the credential sources the driver may ask: the AWS container (ECS)
and instance (EC2, session-token flavour) credential endpoints, STS's AssumeRoleWithWebIdentity
(POST /, JSON reply; config "webIdentityToken" and "roleArn" are the token and role it accepts),
and the Azure and GCP metadata
token endpoints for OIDC. Tests point the driver at http://127.0.0.1:<port>; nothing here
ever contacts another address."""

import json
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

IMDS_SESSION_TOKEN = "imds-session-token"


class Endpoints:
    def __init__(self, config):
        self.config = config
        self.requests = []  # {"method", "path", "headers"} in arrival order
        self.lock = threading.Lock()
        endpoints = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                endpoints.handle(self, "GET")

            def do_PUT(self):
                endpoints.handle(self, "PUT")

            def do_POST(self):
                endpoints.handle(self, "POST")

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def _aws_credentials(self):
        aws = self.config.get("aws", {})
        out = {key: aws[key] for key in ("AccessKeyId", "SecretAccessKey", "Token", "Expiration") if key in aws}
        return out

    def handle(self, request, method):
        url = urllib.parse.urlsplit(request.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        headers = {k.lower(): v for k, v in request.headers.items()}
        length = int(headers.get("content-length", "0") or "0")
        form = dict(urllib.parse.parse_qsl(request.rfile.read(length).decode())) if length else {}
        with self.lock:
            self.requests.append({"method": method, "path": request.path, "headers": headers, "form": form})
        status, body, content_type = self.route(method, url.path, query, headers, form)
        data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
        request.send_response(status)
        request.send_header("Content-Type", content_type)
        request.send_header("Content-Length", str(len(data)))
        request.end_headers()
        request.wfile.write(data)

    def route(self, method, path, query, headers, form):
        cfg = self.config
        if path == "/metadata/identity/oauth2/token" and method == "GET":
            azure = cfg.get("azure")
            if azure is None or headers.get("metadata") != "true" or "resource" not in query:
                return 400, {"error": "invalid_request"}, "application/json"
            if "clientId" in azure and query.get("client_id") != azure["clientId"]:
                return 400, {"error": "invalid_client"}, "application/json"
            return 200, {"access_token": azure["token"], "expires_in": "3599", "resource": query["resource"],
                         "token_type": "Bearer"}, "application/json"
        if path == "/computeMetadata/v1/instance/service-accounts/default/identity" and method == "GET":
            gcp = cfg.get("gcp")
            if gcp is None or headers.get("metadata-flavor") != "Google" or "audience" not in query:
                return 403, "forbidden", "text/plain"
            return 200, gcp["token"], "text/plain"
        aws = cfg.get("aws")
        if aws is not None:
            role = aws.get("role", "test-role")
            if path == "/latest/api/token" and method == "PUT":
                if "x-aws-ec2-metadata-token-ttl-seconds" not in headers:
                    return 400, "missing ttl", "text/plain"
                return 200, IMDS_SESSION_TOKEN, "text/plain"
            if path.startswith("/latest/meta-data/iam/security-credentials/") and method == "GET":
                if headers.get("x-aws-ec2-metadata-token") != IMDS_SESSION_TOKEN:
                    return 401, "unauthorized", "text/plain"
                name = path[len("/latest/meta-data/iam/security-credentials/"):]
                if name == "":
                    return 200, role, "text/plain"
                if name == role:
                    return 200, {"Code": "Success", "Type": "AWS-HMAC", **self._aws_credentials()}, "application/json"
            if path == "/" and method == "POST" and form.get("Action") == "AssumeRoleWithWebIdentity":
                if form.get("Version") != "2011-06-15" or not form.get("RoleSessionName"):
                    return 400, {"Error": {"Code": "InvalidParameterValue"}}, "application/json"
                if (form.get("WebIdentityToken") != aws.get("webIdentityToken")
                        or form.get("RoleArn") != aws.get("roleArn")):
                    return 403, {"Error": {"Code": "AccessDenied"}}, "application/json"
                credentials = self._aws_credentials()
                if "Token" in credentials:
                    credentials["SessionToken"] = credentials.pop("Token")
                result = {"Credentials": credentials}
                return 200, {"AssumeRoleWithWebIdentityResponse": {
                    "AssumeRoleWithWebIdentityResult": result}}, "application/json"
            if path == aws.get("ecsPath", "/v2/credentials/test") and method == "GET":
                return 200, self._aws_credentials(), "application/json"
        return 404, "not found", "text/plain"
