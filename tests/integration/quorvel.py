"""Runs the real QuorvelService executable in a private program directory.

A QuorvelHome is one program directory: registration, host keys, a settings
file written by the test, account key files, and the activity log. The
server is started as an ordinary program (or under a stand-in for systemd's
notification socket) and stopped with SIGTERM.
"""
import hashlib
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import time

from conftest import LineReader, build_path

TIME = r"\d{2}-\d{2}-\d{4} \d{2}:\d{2}:\d{2}"
SERVICE_NAME = "QuorvelService"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def password_digest(password):
    """The settings file's Password value: SHA-1 in hex and a check byte."""
    digest = hashlib.sha1(password.encode()).digest()
    return digest.hex().upper() + "%02X" % (sum(digest) & 0xFF)


def account(name, auth=1, password=None, shell=1, sftp=1, tunnel=0, domain=""):
    user = {"Name": name, "Auth": auth, "Domain": domain, "Shell": shell, "SFTP": sftp,
            "Tunnel": tunnel}
    if password is not None:
        user["Password"] = password_digest(password)
    return user


def line_pattern(text):
    """A full activity-log line: the time stamp, then exactly `text`."""
    return re.compile("^" + TIME + re.escape(text) + "$")


_PEER = r" (?:IP|HOST) \S+"
_LOGIN = r"[^\n]*"
# Every line the activity log may hold, after the time stamp.
LOG_FORMATS = [re.compile("^" + TIME + f + "$") for f in [
    r" (?:SSH|Telnet) server (?:started|stopped)\.",
    r" Error in starting (?:SSH|telnet) server: .+",
    _PEER + r" (?:SSH|TELNET) connection attempt\.",
    _PEER + r" (?:SSH|TELNET) " + _LOGIN + (
        r"(?: successfully logged on using (?:password|public key|password and public key)\."
        r"| submitted a bad (?:password|key)\."
        r"| can't connect\. IP isn't allowed due to host restrictions\."
        r"| disconnected\."
        r"|: user unknown\.)"),
    r" (?:Shell|SFTP|Tunneling) service (?:granted|denied) to user " + _LOGIN + r"\.",
    _PEER + " " + _LOGIN + " (?:" + "|".join(re.escape(t) for t in [
        "too many SSH connections.", "too many Telnet connections.",
        "password authentication is disabled.", "public key authentication only.",
        "public key authentication required.", "public key authentication is denied.",
        "password authentication required.", " doesn't have shell access.",
        "public key authentication only (not supported by Telnet).",
        "remote port forwarding is disabled.", "remote port forwarding is limited to localhost.",
        "local port forwarding is disabled.", "local port forwarding is limited to localhost.",
    ]) + ")",
    _PEER + " " + _LOGIN + r" is (?:listing|downloading|uploading|removing|deleting|making) "
    r".* \(.*\)",
    _PEER + " " + _LOGIN + r" is renaming .* \(.*\) to .*",
]]


def misformatted_lines(lines):
    return [l for l in lines if not any(f.match(l) for f in LOG_FORMATS)]


def parse_ini(text):
    sections = {}
    current = None
    for raw in text.splitlines():
        line = raw.strip()
        if not line or line.startswith(";"):
            continue
        if line.startswith("[") and line.endswith("]"):
            current = sections.setdefault(line[1:-1], {})
        elif "=" in line and current is not None:
            key, value = line.split("=", 1)
            current[key.strip()] = value.strip()
    return sections


SECTION_OF = {}
for _section, _keys in {
    "Telnet server": "TelnetListenAddress TelnetListenPort TelnetMaxConnections TelnetTimeout "
                     "TelnetBanner TelnetCMD TelnetRun TelnetNewConsole",
    "SSH server": "SSHListenAddress SSHListenPort SSHMaxConnections SSHTimeout SSHBanner SSHCMD "
                  "SSHRun SSHNewConsole SSHCiphers SSHMACs SSHPasswordAuth SSHPublickeyAuth "
                  "SSHPublickeyPath RSAKeyPath DSAKeyPath ECDSAKeyPath",
    "SSH tunneling": "SSHLocalTunnel SSHLocalTunnelOnly SSHRemoteTunnel SSHRemoteTunnelOnly",
    "SFTP": "SFTPHomePath",
    "Access filtering": "HostRestrictions HostRestrictionsAllow",
    "Logging": "LogEvents LogFilePath LogResolveIP",
    "Automatic updates": "UpdateCheckOnStartup UpdateDontPrompt UpdateShowMessages "
                         "UpdateLastMessageID",
}.items():
    for _key in _keys.split():
        SECTION_OF[_key] = _section


def encode_restrictions(lines):
    return "\\/".join(lines)


class QuorvelHome:
    def __init__(self, directory, keys_from=None):
        self.dir = pathlib.Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.log = self.dir / "quorvel.log"
        self.proc = None
        self.stderr = None
        self.port = None
        if keys_from is not None:
            for name in ("DSAKey.cfg", "RSAKey.cfg", "ECDSAKey.cfg"):
                shutil.copy2(pathlib.Path(keys_from) / name, self.dir / name)

    def env(self, **extra):
        env = dict(os.environ)
        env["QUORVEL_HOME"] = str(self.dir)
        env.pop("NOTIFY_SOCKET", None)
        env.update({k: str(v) for k, v in extra.items()})
        return env

    def verb(self, *words, env=None, timeout=60):
        return subprocess.run([str(build_path("bin", SERVICE_NAME)), *words],
                              env=env or self.env(), capture_output=True, text=True,
                              timeout=timeout)

    def write_settings(self, users=(), **settings):
        """The settings file: the program's defaults with logging on, the
        host keys of this directory, `settings` and the accounts."""
        values = {
            "SSHListenAddress": "127.0.0.1",
            "SSHListenPort": self.port,
            "LogEvents": 1,
            "LogFilePath": str(self.log),
            "UpdateCheckOnStartup": 0,
            "RSAKeyPath": str(self.dir / "RSAKey.cfg"),
            "DSAKeyPath": str(self.dir / "DSAKey.cfg"),
            "ECDSAKeyPath": str(self.dir / "ECDSAKey.cfg"),
        }
        values.update(settings)
        sections = {}
        for key, value in values.items():
            sections.setdefault(SECTION_OF[key], {})[key] = value
        sections["Users"] = {"UserCount": len(users)}
        for i, user in enumerate(users):
            sections[f"User{i}"] = user
        text = ""
        for name, keys in sections.items():
            text += f"[{name}]\n" + "".join(f"{k}={v}\n" for k, v in keys.items()) + "\n"
        (self.dir / "QuorvelService.ini").write_text(text)

    def add_key(self, login, *public_key_files):
        """Lists the public keys in the account's key file."""
        path = self.dir / login
        with path.open("a") as f:
            for pub in public_key_files:
                f.write(pathlib.Path(pub).read_text().strip() + "\n")

    def start(self, users=(), env=None, wait_for="SSH server started.", **settings):
        """Writes the settings and starts the server; returns once `wait_for`
        is logged (any start result when None). A port taken in between is
        retried with another."""
        for _ in range(5):
            if "SSHListenPort" not in settings:
                self.port = free_port()
            self.write_settings(users, **settings)
            if self.log.exists():
                self.log.unlink()
            self.proc = subprocess.Popen([str(build_path("bin", SERVICE_NAME))],
                                         env=env or self.env(), stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                         text=True)
            self.stderr = LineReader(self.proc.stderr)
            line = self.wait_log(lambda l: "SSH server started." in l
                                 or "Error in starting SSH server" in l
                                 or (wait_for is None and "server stopped." in l))
            if line and "already in use" in line and "SSHListenPort" not in settings:
                self.stop()
                continue
            if wait_for is not None and (line is None or wait_for not in line):
                self.stop()
                raise RuntimeError(f"server did not start: {line!r} {self.stderr.lines!r}")
            return line
        raise RuntimeError("no free port found")

    def log_lines(self):
        try:
            return self.log.read_text(errors="replace").splitlines()
        except FileNotFoundError:
            return []

    def wait_log(self, predicate, timeout=15):
        """The first log line satisfying predicate, polled with a deadline."""
        if isinstance(predicate, str):
            text = predicate
            predicate = lambda l: text in l
        elif isinstance(predicate, re.Pattern):
            pattern = predicate
            predicate = lambda l: pattern.match(l) is not None
        deadline = time.monotonic() + timeout
        while True:
            for line in self.log_lines():
                if predicate(line):
                    return line
            if time.monotonic() > deadline:
                return None
            if self.proc is not None and self.proc.poll() is not None:
                # One more look: the process may have written its last lines.
                for line in self.log_lines():
                    if predicate(line):
                        return line
                return None
            time.sleep(0.05)

    def expect_line(self, text, timeout=15):
        """Asserts a log line that is the time stamp followed by exactly `text`."""
        pattern = line_pattern(text)
        line = self.wait_log(pattern, timeout)
        assert line is not None, f"no log line {text!r} in {self.log_lines()!r}"
        return line

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self, sig=signal.SIGTERM, timeout=15):
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode
