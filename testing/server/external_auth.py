"""Server side of the mechanisms whose identity comes from outside: AWS (Signature Version 4 of
an STS GetCallerIdentity request, recomputed and checked here) and OIDC (a configured token)."""

import datetime
import hashlib
import hmac
import base64
import os

STS_GLOBAL_HOST = "sts.amazonaws.com"
STS_BODY = b"Action=GetCallerIdentity&Version=2011-06-15"
MAX_CLOCK_SKEW = datetime.timedelta(minutes=15)


class AuthError(Exception):
    pass


def aws_region(host):
    if host == STS_GLOBAL_HOST:
        return "us-east-1"
    pieces = host.split(".")
    return "us-east-1" if len(pieces) < 2 else pieces[1]


def _hmac(key, text):
    return hmac.new(key, text.encode(), hashlib.sha256).digest()


def sigv4_signature(secret, date_text, region, canonical_request, service="sts"):
    scope = f"{date_text[:8]}/{region}/{service}/aws4_request"
    to_sign = "\n".join(["AWS4-HMAC-SHA256", date_text, scope, hashlib.sha256(canonical_request.encode()).hexdigest()])
    key = _hmac(_hmac(_hmac(_hmac(("AWS4" + secret).encode(), date_text[:8]), region), service), "aws4_request")
    return hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()


class AwsConversation:
    """saslStart {r, p} -> {s, h}; saslContinue {a, d, t?} -> checks the signature."""

    def __init__(self, first, sts_host):
        nonce = first.get("r")
        if set(first) != {"r", "p"} or getattr(nonce, "data", None) is None or len(nonce.data) != 32 or first["p"] != 110:
            raise AuthError("malformed client-first payload")
        self.server_nonce = nonce.data + os.urandom(32)
        self.sts_host = sts_host

    def verify(self, final, lookup, now=None):
        """`lookup(access_key_id)` gives (secret, session token or None) or None. Returns the key id."""
        authorization, date_text = final.get("a"), final.get("d")
        if not isinstance(authorization, str) or not isinstance(date_text, str) or set(final) - {"a", "d", "t"}:
            raise AuthError("malformed client-final payload")
        try:
            moment = datetime.datetime.strptime(date_text, "%Y%m%dT%H%M%SZ").replace(tzinfo=datetime.timezone.utc)
        except ValueError:
            raise AuthError("bad date") from None
        now = now or datetime.datetime.now(datetime.timezone.utc)
        if abs(now - moment) > MAX_CLOCK_SKEW:
            raise AuthError("signature date too far from now")
        algorithm, _, rest = authorization.partition(" ")
        fields = dict(part.strip().split("=", 1) for part in rest.split(",") if "=" in part)
        if algorithm != "AWS4-HMAC-SHA256" or set(fields) != {"Credential", "SignedHeaders", "Signature"}:
            raise AuthError("malformed authorization header")
        key_id, day, region, service, terminal = (fields["Credential"].split("/") + [""] * 5)[:5]
        if day != date_text[:8] or region != aws_region(self.sts_host) or service != "sts" or terminal != "aws4_request":
            raise AuthError("credential scope does not match")
        found = lookup(key_id)
        if found is None:
            raise AuthError("unknown access key")
        secret, token = found
        headers = {
            "content-length": str(len(STS_BODY)),
            "content-type": "application/x-www-form-urlencoded",
            "host": self.sts_host,
            "x-amz-date": date_text,
            "x-vantudb-gs2-cb-flag": "n",
            "x-vantudb-server-nonce": base64.b64encode(self.server_nonce).decode(),
        }
        if "t" in final or token is not None:
            if final.get("t") != token:
                raise AuthError("session token does not match")
            headers["x-amz-security-token"] = token
        signed = fields["SignedHeaders"].split(";")
        if sorted(signed) != signed or set(signed) != set(headers):
            raise AuthError("signed headers do not match the request")
        canonical = "\n".join(["POST", "/", "", *(f"{name}:{headers[name]}" for name in signed), "",
                               ";".join(signed), hashlib.sha256(STS_BODY).hexdigest()])
        expected = sigv4_signature(secret, date_text, region, canonical)
        if not hmac.compare_digest(expected, fields["Signature"]):
            raise AuthError("signature does not match")
        return key_id
