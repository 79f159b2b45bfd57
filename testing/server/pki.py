"""A throwaway certificate authority, made with Debian's openssl command when a test starts."""

import os
import subprocess

SHORT_NAMES = {"commonName": "CN", "organizationName": "O", "organizationalUnitName": "OU", "countryName": "C",
               "localityName": "L", "stateOrProvinceName": "ST", "domainComponent": "DC"}


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _key_and_request(name, subject, cwd):
    _openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", subject, cwd=cwd)


def _sign(name, extensions, cwd):
    with open(os.path.join(cwd, f"{name}.ext"), "w") as f:
        f.write(extensions)
    _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
             "-out", f"{name}.crt", "-days", "2", "-extfile", f"{name}.ext", cwd=cwd)
    with open(os.path.join(cwd, f"{name}.pem"), "w") as out:
        for part in (f"{name}.crt", f"{name}.key"):
            with open(os.path.join(cwd, part)) as f:
                out.write(f.read())


def rfc2253_to_openssl(subject):
    """"CN=client,OU=test,O=quarvel" -> "/O=quarvel/OU=test/CN=client" (no escaped commas)."""
    return "".join("/" + part.strip() for part in reversed(subject.split(",")))


def subject_of(peer_cert):
    """RFC 2253 text of a certificate subject as Python's ssl module parses it."""
    rdns = []
    for rdn in peer_cert.get("subject", ()):
        rdns.append("+".join(f"{SHORT_NAMES.get(k, k)}={v}" for k, v in rdn))
    return ",".join(reversed(rdns))


def make(folder, addresses, client_subjects):
    """ca.pem, server.pem (certificate and key) and client.pem, client1.pem, ... in `folder`."""
    os.makedirs(folder, exist_ok=True)
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/O=quarvel/CN=quarvel test CA",
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
             cwd=folder)
    _key_and_request("server", "/O=quarvel/CN=localhost", folder)
    names = ",".join(["DNS:localhost"] + [f"IP:{a}" for a in addresses])
    _sign("server", f"subjectAltName={names}\nextendedKeyUsage=serverAuth\n", folder)
    files = []
    for index, subject in enumerate(client_subjects):
        name = "client" if index == 0 else f"client{index}"
        _key_and_request(name, rfc2253_to_openssl(subject), folder)
        _sign(name, "extendedKeyUsage=clientAuth\n", folder)
        files.append(os.path.join(folder, f"{name}.pem"))
    return os.path.join(folder, "ca.pem"), os.path.join(folder, "server.pem"), files
