"""The operator's mistakes never open the proxy: users files that name nobody, configuration
files caught empty or that are no files at all, at start and on SIGHUP; "auth none" opens it on
purpose. Also --check-config, repeatable listen, the limits said at start, and hashed passwords."""
import os
import signal
import socket
import subprocess
import threading
import time
from urllib.parse import quote

import pytest

from conftest import DEST_V4, PROXY_BIN, Daemon, recv_exact

ENV = {key: value for key, value in os.environ.items() if "proxy" not in key.lower()}


def run(*args, stdin=None):
    return subprocess.run([PROXY_BIN, *args], input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=30)


def fetch(*args):
    """The HTTP status curl got through the proxy ("000" when the proxy refused)."""
    result = subprocess.run(["curl", "-s", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}", *args],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=ENV, text=True, timeout=40)
    return result.stdout


def greets_without_password(proxy, host=None, port=None):
    """Whether the proxy lets a SOCKS5 client in without username/password."""
    with socket.create_connection((host or proxy.host, port or proxy.port), timeout=10) as sock:
        sock.sendall(b"\x05\x01\x00")
        return recv_exact(sock, 2) == b"\x05\x00"


def bad_users_files(tmp_path):
    empty, comments, folder = tmp_path / "empty", tmp_path / "comments", tmp_path / "folder"
    empty.write_text("")
    comments.write_text("# alice:one\n\n   # bob:two\n")
    folder.mkdir()
    return {"empty": empty, "comments only": comments, "a directory": folder}


def test_users_files_that_name_nobody_and_configs_that_are_no_files_stop_the_start(tmp_path):
    for what, path in bad_users_files(tmp_path).items():
        result = run("--port", "0", "--auth-file", str(path))
        assert result.returncode != 0 and "listening" not in result.stdout, what
        lines = result.stderr.strip().splitlines()
        assert len(lines) == 1 and str(path) in lines[0], (what, result.stderr)
    for config in ("/tmp", str(tmp_path / "missing.conf"), "/dev/null"):
        result = run("--port", "0", "--config", config)
        assert result.returncode != 0 and "listening" not in result.stdout, config
        assert config in result.stderr, result.stderr


def test_reload_keeps_the_users_when_files_go_bad_and_auth_none_opens_on_purpose(http_servers, tmp_path):
    url = f"http://{DEST_V4}:{http_servers[DEST_V4]}/"
    users, conf = tmp_path / "users", tmp_path / "zrt.conf"
    users.write_text("alice:one # since May\n")
    good = f'listen 127.0.0.1\nauth-file {users}\nauth "carol:two words" # quoted\n'
    conf.write_text(good)
    proxy = Daemon("--config", str(conf))

    def reload(until):
        proxy.proc.send_signal(signal.SIGHUP)
        deadline = time.time() + 20
        while time.time() < deadline and not until():
            time.sleep(0.05)
        assert until(), proxy.errors()

    def still_asks_for_passwords():
        assert not greets_without_password(proxy)
        assert fetch("--socks5", f"127.0.0.1:{proxy.port}", url) == "000"
        assert fetch("--socks5", f"alice:one@127.0.0.1:{proxy.port}", url) == "200"
        assert fetch("-x", f"socks5://carol:two%20words@127.0.0.1:{proxy.port}", url) == "200"
    try:
        still_asks_for_passwords()
        for what, path in bad_users_files(tmp_path).items():
            os.rename(users, tmp_path / "users.saved")
            os.rename(path, users)
            failures = proxy.errors().count("reload failed")
            reload(lambda: proxy.errors().count("reload failed") > failures)
            assert str(users) in proxy.errors().splitlines()[-1], what
            still_asks_for_passwords()
            os.rename(users, path)
            os.rename(tmp_path / "users.saved", users)
        # Caught in the middle of a save: nothing but defaults, which have no users.
        conf.write_text("")
        failures = proxy.errors().count("reload failed")
        reload(lambda: proxy.errors().count("reload failed") > failures)
        assert "auth none" in proxy.errors().splitlines()[-1]
        still_asks_for_passwords()
        conf.write_text("listen 127.0.0.1\nauth none # a lab proxy\n")
        reload(lambda: greets_without_password(proxy))
        assert fetch("--socks5", f"127.0.0.1:{proxy.port}", url) == "200"
        assert proxy.alive()
    finally:
        assert proxy.stop() == 0
    assert "Sanitizer" not in proxy.errors(), proxy.errors()


def test_check_config_reports_every_problem_and_starts_nothing(tmp_path):
    users = tmp_path / "users"
    users.write_text("alice:one\n")
    conf = tmp_path / "zrt.conf"
    conf.write_text(f"listen ::1\nlisten 127.0.0.1 # both\nauth-file {users}\nidle-timeout 60\n")
    result = run("--check-config", "--config", str(conf), "--port", "0")
    assert result.returncode == 0 and result.stderr == "", result
    conf.write_text(f'port 1\ncolour blue\nmax-clients many\nauth "open\nauth-file {tmp_path}\nauth none\n'
                    'auth alice:one\n')
    blocks = ("allow", "allow-destination", "deny-destination")  # host bits set: a typo, named
    result = run("--check-config", "--config", str(conf), *[arg for name in blocks for arg in (f"--{name}", "10.0.0.1/8")])
    assert result.returncode == 1 and "listening" not in result.stdout, result
    problems = result.stderr.strip().splitlines()
    for place, word in ((2, "colour"), (3, "many"), (4, "quote"), (5, str(tmp_path)), (7, "auth none")):
        assert any(f"{conf}:{place}: " in line and word in line for line in problems), (place, problems)
    for name in blocks:
        assert any(line.startswith(f"zrt-proxy: --{name}: {name}: '10.0.0.1/8'") for line in problems), problems
    assert len(problems) == 8, problems
    result = run("--check-config", "--config", "/tmp")
    assert result.returncode == 1 and "/tmp: not a regular file" in result.stderr, result


def test_every_listen_address_serves_and_the_limits_are_said_at_start(http_servers):
    url = f"http://{DEST_V4}:{http_servers[DEST_V4]}/"
    proxy = Daemon("--listen", "127.0.0.1", "--listen", "::1", limit_fds=1024)
    try:
        lines = []
        reader = threading.Thread(target=lambda: lines.append(proxy.proc.stdout.readline()), daemon=True)
        reader.start()
        reader.join(20)  # the line may sit in the pipe's reader already: no select on it
        second = lines[0] if lines else ""
        assert second.startswith("zrt-proxy listening on [::1]:"), second
        port6 = int(second.rsplit(":", 1)[1])
        assert fetch("--socks5", f"127.0.0.1:{proxy.port}", url) == "200"
        assert fetch("--socks5", f"[::1]:{port6}", url) == "200"
        assert fetch("-x", f"http://[::1]:{port6}", url) == "200"
        assert greets_without_password(proxy, "::1", port6)
        limits = [line for line in proxy.errors().splitlines() if "limits:" in line]
        assert len(limits) == 1, proxy.errors()
        # Loopback alone: every client is this machine's one address, so no limit per source.
        for part in ("max-clients 120,", "max-clients-per-source 0,", "handshake-timeout 30 s,",
                     "idle-timeout 3600 s,", "linger-timeout 30 s", "descriptor limit 1024"):
            assert part in limits[0], limits
    finally:
        assert proxy.stop() == 0


def test_hashed_password_logs_in_through_curl_and_the_hash_itself_does_not(http_servers, tmp_path):
    hashed = run("--hash-password", stdin="pw of alice\n")
    if hashed.returncode != 0 and "libcrypt" in hashed.stderr:
        pytest.skip("built without libcrypt")
    assert hashed.returncode == 0, hashed.stderr
    digest = hashed.stdout.strip()
    assert digest.startswith(("$y$", "$6$")) and len(hashed.stdout.splitlines()) == 1, hashed.stdout
    assert run("--hash-password", stdin="").returncode != 0
    users = tmp_path / "users"
    users.write_text(f"alice:{digest}\n")
    url = f"http://{DEST_V4}:{http_servers[DEST_V4]}/"
    proxy = Daemon("--listen", "127.0.0.1", "--auth-file", str(users))
    try:
        socks, http = f"127.0.0.1:{proxy.port}", f"http://127.0.0.1:{proxy.port}"
        for password, status in (("pw of alice", "200"), (digest, "000"), ("pw of bob", "000")):
            # The proxy URL carries the password percent-encoded (it has spaces, '$' and '/').
            assert fetch("--socks5", f"alice:{quote(password, safe='')}@{socks}", url) == status, password
            assert fetch("-x", http, "--proxy-user", f"alice:{password}", url) == (status if status == "200" else "407")
    finally:
        assert proxy.stop() == 0
