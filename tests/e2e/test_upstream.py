"""The daemon chained to an upstream proxy: a second zrt-proxy daemon (SOCKS5 and HTTP, with a
password) and Debian's microsocks when installed. curl through the first daemon downloads from
127.0.0.2 whole, and the upstream's access log shows that the connection went through it; a
wrong password fails the connect, a bypassed destination goes direct. With socks5h the upstream
resolves names that only its own stub DNS knows; SOCKS5 datagrams go through the upstream's UDP
association (microsocks has no UDP ASSOCIATE, so it is not asked)."""
import hashlib
import ipaddress
import os
import shutil
import socket
import subprocess

import pytest

from conftest import DEST_V4, Daemon, StubDns, free_port, socks5_address, socks5_request, udp_ask, wait_for

ENV = {key: value for key, value in os.environ.items() if "proxy" not in key.lower()}


def download(proxy_url, url):
    """curl's status code and the SHA-256 of what it got."""
    result = subprocess.run(["curl", "-sS", "--max-time", "60", "-x", proxy_url, "-o", "-", url],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV, timeout=90)
    return result.returncode, hashlib.sha256(result.stdout).hexdigest()


def log_lines(path, wanted, timeout=10.0):
    """The access-log lines, read until `wanted` of them came (the log thread writes them)."""
    def read():
        return path.read_text().splitlines() if path.exists() else []
    wait_for(lambda: len(read()) >= wanted, timeout)
    return read()


def listens(port):
    with socket.socket() as sock:
        return sock.connect_ex(("127.0.0.1", port)) == 0


@pytest.fixture(scope="module")
def parent(tmp_path_factory):
    """The upstream: a zrt-proxy daemon with a user, and its access log."""
    log = tmp_path_factory.mktemp("parent") / "access.log"
    proxy = Daemon("--listen", "127.0.0.1", "--auth", "alice:s3cr:t", "--access-log", str(log),
                   "--log-level", "info")
    yield proxy, log
    assert proxy.stop() == 0
    assert "Sanitizer" not in proxy.errors(), proxy.errors()


@pytest.mark.parametrize("scheme", ["socks5", "http"])
def test_a_daemon_chained_to_another_carries_every_kind_of_client(parent, scheme, http_servers, files):
    upstream, log = parent
    before = len(log_lines(log, 0, 0))
    # One request per connection: each ends, and the upstream logs it.
    child = Daemon("--listen", "127.0.0.1", "--http-keep-alive", "0",
                   "--upstream", f"{scheme}://alice:s3cr%3At@127.0.0.1:{upstream.port}")
    try:
        url = f"http://{DEST_V4}:{http_servers[DEST_V4]}/{files[1]}"
        for client in (f"socks5://127.0.0.1:{child.port}", f"http://127.0.0.1:{child.port}"):
            assert download(client, url) == (0, files[2]), client
        lines = log_lines(log, before + 2)[before:]
        assert len(lines) == 2 and all(f" alice {DEST_V4}:{http_servers[DEST_V4]} ok " in line for line in lines), lines
    finally:
        assert child.stop() == 0
        assert "Sanitizer" not in child.errors(), child.errors()


def test_a_refusing_upstream_fails_the_connect_and_a_bypass_goes_direct(parent, http_servers, files):
    upstream, _ = parent
    url = f"http://{DEST_V4}:{http_servers[DEST_V4]}/{files[1]}"
    wrong = Daemon("--listen", "127.0.0.1", "--upstream", f"socks5://alice:nope@127.0.0.1:{upstream.port}")
    bypass = Daemon("--listen", "127.0.0.1", "--upstream", f"http://127.0.0.1:{free_port()}",
                    "--upstream-bypass", f"{DEST_V4}/32")
    try:
        assert download(f"socks5://127.0.0.1:{wrong.port}", url)[0] != 0
        status = subprocess.run(["curl", "-s", "--max-time", "30", "-o", "/dev/null", "-w", "%{http_code}",
                                 "-x", f"http://127.0.0.1:{wrong.port}", url],
                                stdout=subprocess.PIPE, env=ENV, text=True, timeout=60).stdout
        assert status == "502"
        assert download(f"socks5://127.0.0.1:{bypass.port}", url) == (0, files[2])
    finally:
        for proxy in (wrong, bypass):
            assert proxy.stop() == 0
            assert "Sanitizer" not in proxy.errors(), proxy.errors()


@pytest.mark.parametrize("args, reason", [
    (["--upstream", "socks5://proxy.invalid:1080"], "not a numeric address"),
    (["--upstream", "socks5h://127.0.0.1:1080", "--deny-destination", "10.0.0.0/8"], "socks5h"),
])
def test_an_upstream_by_name_or_one_resolving_names_beside_destination_rules_is_refused(args, reason):
    result = subprocess.run([os.environ.get("ZRT_PROXY_BIN", "build/zrt-proxy"), "--port", "0"] + args,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=30)
    assert result.returncode != 0 and reason in result.stderr, result.stderr


@pytest.fixture(scope="module")
def resolving(tmp_path_factory):
    """An upstream whose stub DNS knows every name, and a stub for this side that knows none:
    (upstream daemon, its stub, this side's stub, the upstream's access log)."""
    upstream_dns, here_dns = StubDns(), StubDns(addresses=())
    log = tmp_path_factory.mktemp("resolving") / "access.log"
    proxy = Daemon("--listen", "127.0.0.1", "--auth", "alice:s3cr:t", "--dns-server", f"127.0.0.53:{upstream_dns.port}",
                   "--access-log", str(log))
    yield proxy, upstream_dns, here_dns, log
    assert proxy.stop() == 0
    assert "Sanitizer" not in proxy.errors(), proxy.errors()
    upstream_dns.close()
    here_dns.close()


def test_socks5h_lets_the_upstream_resolve_names_this_side_cannot(resolving, http_servers, files):
    upstream, upstream_dns, here_dns, _ = resolving
    child = Daemon("--listen", "127.0.0.1", "--dns-server", f"127.0.0.53:{here_dns.port}",
                   "--upstream", f"socks5h://alice:s3cr%3At@127.0.0.1:{upstream.port}")
    try:
        url = f"http://files.test:{http_servers[DEST_V4]}/{files[1]}"
        for client in (f"socks5h://127.0.0.1:{child.port}", f"http://127.0.0.1:{child.port}"):
            assert download(client, url) == (0, files[2]), client
        assert download(f"socks5h://127.0.0.1:{child.port}", f"http://nx.test:{http_servers[DEST_V4]}/")[0] != 0
        assert "files.test" in upstream_dns.queries and "nx.test" in upstream_dns.queries
        assert here_dns.queries == []
    finally:
        assert child.stop() == 0
        assert "Sanitizer" not in child.errors(), child.errors()


def udp_round_trips(proxy, destination, port, count=3, keep=None):
    """Datagrams through the proxy's UDP ASSOCIATE; the source each reply names. The association's
    TCP connection is closed at the end, or appended to keep."""
    control, (code, relay_host, relay_port) = socks5_request(proxy, 3, "0.0.0.0", 0)
    assert code == 0
    sources = []
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
        udp.settimeout(5)
        header = b"\x00\x00\x00" + socks5_address(destination, port)
        for index in range(count):
            payload = f"datagram {index} ".encode() * 40
            reply = udp_ask(udp, (relay_host if relay_host != "0.0.0.0" else proxy.host, relay_port), header + payload)
            assert reply[0:3] == b"\x00\x00\x00" and reply[3] == 1 and reply.endswith(payload), reply[:20]
            sources.append((socket.inet_ntop(socket.AF_INET, reply[4:8]), int.from_bytes(reply[8:10], "big")))
    if keep is None:
        control.close()
    else:
        keep.append(control)
    return sources


@pytest.mark.parametrize("scheme, destination", [("socks5", DEST_V4), ("socks5h", DEST_V4), ("socks5h", "echo.test")])
def test_socks5_datagrams_go_through_the_upstreams_association(resolving, udp_echo, scheme, destination):
    upstream, upstream_dns, here_dns, log = resolving
    def carried():
        return [line for line in log_lines(log, 0, 0) if " udp alice " in line]
    before = len(carried())
    child = Daemon("--listen", "127.0.0.1", "--dns-server", f"127.0.0.53:{here_dns.port}",
                   "--upstream", f"{scheme}://alice:s3cr%3At@127.0.0.1:{upstream.port}")
    try:
        sources = udp_round_trips(child, destination, udp_echo[DEST_V4])
        # A reply to a name comes from its placeholder.
        expected = DEST_V4 if destination == DEST_V4 else sources[0][0]
        assert destination == DEST_V4 or ipaddress.ip_address(expected) in ipaddress.ip_network("198.18.0.0/15")
        assert sources == [(expected, udp_echo[DEST_V4])] * 3
        assert here_dns.queries == []
        # The client's association ended, and so did the upstream's, which logs what it relayed.
        assert wait_for(lambda: len(carried()) > before, 10), carried()
        assert " ok 1320 1320 " in carried()[before]
    finally:
        assert child.stop() == 0
        assert "Sanitizer" not in child.errors(), child.errors()


def test_an_upstream_association_that_ends_ends_the_clients(udp_echo):
    upstream = Daemon("--listen", "127.0.0.1")
    child = Daemon("--listen", "127.0.0.1", "--upstream", f"socks5://127.0.0.1:{upstream.port}")
    kept = []
    try:
        assert udp_round_trips(child, DEST_V4, udp_echo[DEST_V4], count=1, keep=kept)
        assert upstream.stop() == 0
        kept[0].settimeout(10)
        assert kept[0].recv(1) == b"", "the client's association outlived the upstream's"
    finally:
        for control in kept:
            control.close()
        assert child.stop() == 0


@pytest.mark.skipif(shutil.which("microsocks") is None, reason="microsocks is not installed")
@pytest.mark.parametrize("login", [False, True])
def test_microsocks_as_the_upstream(login, http_servers, files):
    port = free_port()
    args = ["microsocks", "-i", "127.0.0.1", "-p", str(port)] + (["-u", "bob", "-P", "pw"] if login else [])
    parent = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    child = None
    try:
        assert wait_for(lambda: listens(port) or parent.poll() is not None, 10) and parent.poll() is None, \
            "microsocks did not start"
        credentials = "bob:pw@" if login else ""
        child = Daemon("--listen", "127.0.0.1", "--upstream", f"socks5://{credentials}127.0.0.1:{port}")
        url = f"http://{DEST_V4}:{http_servers[DEST_V4]}/{files[1]}"
        assert download(f"socks5://127.0.0.1:{child.port}", url) == (0, files[2])
        assert download(f"http://127.0.0.1:{child.port}", url) == (0, files[2])
    finally:
        if child:
            assert child.stop() == 0
        parent.terminate()
        parent.wait(timeout=10)
