"""A throwaway Kerberos realm for GSSAPI tests: Debian's krb5-kdc in a temporary folder, on an
ephemeral port of 127.0.0.1, with a keytab for the test server and a credential cache for the
client. Everything lives in the folder; the KDC dies with the test server."""

import ctypes
import os
import signal
import socket
import subprocess
import time

_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)


def _free_port():
    # The KDC cannot report a port it chose itself; a port free for UDP and TCP at this moment
    # is used (and checked by waiting until the KDC listens on it).
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp, socket.socket() as tcp:
            udp.bind(("127.0.0.1", 0))
            port = udp.getsockname()[1]
            try:
                tcp.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise OSError("no free port for the KDC")


class Realm:
    def __init__(self, folder, realm, principals, service_principal):
        """`principals`: {name: password}; the first one gets the credential cache."""
        self.folder, self.realm = folder, realm
        os.makedirs(folder, exist_ok=True)
        self.port = _free_port()
        self.krb5_conf = os.path.join(folder, "krb5.conf")
        self.keytab = os.path.join(folder, "service.keytab")
        self.ccache = os.path.join(folder, "ccache")
        with open(self.krb5_conf, "w") as f:
            f.write(f"""[libdefaults]
  default_realm = {realm}
  dns_lookup_kdc = false
  dns_lookup_realm = false
  rdns = false
  dns_canonicalize_hostname = false
  udp_preference_limit = 1
[realms]
  {realm} = {{
    kdc = 127.0.0.1:{self.port}
  }}
[domain_realm]
  localhost = {realm}
  127.0.0.1 = {realm}
""")
        kdc_conf = os.path.join(folder, "kdc.conf")
        with open(kdc_conf, "w") as f:
            f.write(f"""[kdcdefaults]
  kdc_listen = 127.0.0.1:{self.port}
  kdc_tcp_listen = 127.0.0.1:{self.port}
[realms]
  {realm} = {{
    database_name = {folder}/principal
    key_stash_file = {folder}/stash
    acl_file = {folder}/kadm5.acl
    kdc_listen = 127.0.0.1:{self.port}
    kdc_tcp_listen = 127.0.0.1:{self.port}
    supported_enctypes = aes256-cts-hmac-sha1-96:normal aes128-cts-hmac-sha1-96:normal
  }}
[logging]
  kdc = FILE:{folder}/kdc.log
""")
        self.env = {**os.environ, "KRB5_CONFIG": self.krb5_conf, "KRB5_KDC_PROFILE": kdc_conf,
                    "KRB5CCNAME": "FILE:" + self.ccache}
        self._run(["kdb5_util", "create", "-s", "-r", realm, "-P", os.urandom(12).hex()])
        for name, password in principals.items():
            self._run(["kadmin.local", "-r", realm, "-q", f"addprinc -pw {password} {name}@{realm}"])
        self._run(["kadmin.local", "-r", realm, "-q", f"addprinc -randkey {service_principal}@{realm}"])
        self._run(["kadmin.local", "-r", realm, "-q", f"ktadd -k {self.keytab} {service_principal}@{realm}"])
        self.process = subprocess.Popen(["krb5kdc", "-n", "-r", realm], env=self.env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        preexec_fn=_die_with_parent)
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("the KDC did not start") from None
                time.sleep(0.02)
        if principals:
            name, password = next(iter(principals.items()))
            subprocess.run(["kinit", f"{name}@{realm}"], input=password + "\n", text=True, env=self.env, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def _run(self, command):
        subprocess.run(command, env=self.env, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)
