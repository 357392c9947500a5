"""The remote terminal program's checks, loaded from the file the build ships (or the source):
which addresses count as private, which it listens on, the token and cookie comparisons, and
the WebSocket frames it reads from a client."""
import hashlib
import hmac
import importlib.machinery
import importlib.util
import io
import os
import struct
import sys
import unittest

sys.dont_write_bytecode = True  # no cache beside the shipped program

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAM = os.environ.get("COCKPIT_PROGRAM") or os.path.join(
    HERE, "..", "..", "remote-terminal", "plorin-cockpit")


def load():
    loader = importlib.machinery.SourceFileLoader("plorin_cockpit", PROGRAM)
    spec = importlib.util.spec_from_loader("plorin_cockpit", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


cockpit = load()


def client_frame(opcode, payload, fin=True, mask=b"\x01\x02\x03\x04", masked=True):
    n = len(payload)
    head = bytes([(0x80 if fin else 0) | opcode])
    bit = 0x80 if masked else 0
    if n < 126:
        head += bytes([bit | n])
    elif n < 65536:
        head += bytes([bit | 126]) + struct.pack("!H", n)
    else:
        head += bytes([bit | 127]) + struct.pack("!Q", n)
    if not masked:
        return head + payload
    return head + mask + bytes(c ^ mask[i % 4] for i, c in enumerate(payload))


class Addresses(unittest.TestCase):
    def test_private_or_not(self):
        cases = {
            # loopback
            "127.0.0.1": True, "127.255.0.9": True, "::1": True, "[::1]": True,
            # RFC 1918
            "10.0.0.1": True, "10.255.255.255": True, "172.16.0.1": True,
            "172.31.255.254": True, "192.168.0.10": True,
            # link-local, with and without a zone
            "169.254.1.1": True, "fe80::1": True, "fe80::1%eth0": True,
            # CGNAT, Tailscale's 100.64/10
            "100.64.0.1": True, "100.101.102.103": True, "100.127.255.255": True,
            # IPv6 unique local (Tailscale's fd7a:115c:a1e0::/48 among them)
            "fd7a:115c:a1e0::1": True, "fc00::1": True,
            # an IPv4 peer seen on an IPv6 socket
            "::ffff:192.168.1.2": True, "::ffff:8.8.8.8": False,
            # public, wildcard, broadcast, multicast, documentation
            "8.8.8.8": False, "1.1.1.1": False, "100.63.255.255": False, "100.128.0.1": False,
            "172.15.255.255": False, "172.32.0.1": False, "192.169.0.1": False,
            "11.0.0.1": False, "0.0.0.0": False, "::": False, "255.255.255.255": False,
            "224.0.0.1": False, "ff02::1": False, "2001:db8::1": False, "2606:4700::1111": False,
            # not addresses
            "": False, "localhost": False, "10.0.0": False, "10.0.0.1/8": False,
            " 10.0.0.1x": False, "10.0.0.1:80": False,
        }
        for text, want in cases.items():
            with self.subTest(address=text):
                self.assertIs(cockpit.is_private(text), want)
        self.assertFalse(cockpit.is_private(None))

    def test_listen_addresses(self):
        self.assertEqual(cockpit.listen_addresses("", None), ["127.0.0.1"])
        self.assertEqual(cockpit.listen_addresses(None, "100.64.1.2"), ["127.0.0.1", "100.64.1.2"])
        self.assertEqual(
            cockpit.listen_addresses(" 192.168.1.5 , ,127.0.0.1,fd00::5", "100.64.1.2"),
            ["127.0.0.1", "100.64.1.2", "192.168.1.5", "fd00::5"])
        self.assertEqual(cockpit.listen_addresses("::ffff:10.1.2.3", None),
                         ["127.0.0.1", "10.1.2.3"])
        for bad in ("0.0.0.0", "::", "8.8.8.8", "10.0.0.1,1.1.1.1", "example.com",
                    "2001:db8::1"):
            with self.subTest(bind=bad):
                with self.assertRaisesRegex(ValueError, "not a private address"):
                    cockpit.listen_addresses(bad, None)


class Access(unittest.TestCase):
    TOKEN = b"0123456789abcdef"

    def test_token(self):
        cases = [("0123456789abcdef", True), ("0123456789abcde", False),
                 ("0123456789abcdef0", False), ("0123456789ABCDEF", False), ("", False),
                 (None, False), ("0123456789abcdé", False)]
        for given, want in cases:
            with self.subTest(given=given):
                self.assertIs(cockpit.token_matches(given, self.TOKEN), want)

    def test_cookie_is_derived_not_the_token(self):
        value = cockpit.session_value(self.TOKEN)
        self.assertEqual(value, hmac.new(self.TOKEN, b"plorin-cockpit session",
                                         hashlib.sha256).hexdigest())
        self.assertNotIn(self.TOKEN.decode(), value)
        self.assertNotEqual(value, cockpit.session_value(b"fedcba9876543210"))

    def test_cookie_header(self):
        cases = [("plorin_cockpit=abc", "abc"), ("a=1; plorin_cockpit=abc; b=2", "abc"),
                 ("xplorin_cockpit=abc", None), ("plorin_cockpitx=abc", None), ("", None),
                 (None, None), ("plorin_cockpit=", "")]
        for header, want in cases:
            with self.subTest(header=header):
                self.assertEqual(cockpit.cookie_value(header), want)


class Frames(unittest.TestCase):
    def read(self, data):
        return cockpit.ws_read(io.BytesIO(data))

    def test_reads_masked_frames(self):
        for payload in (b"", b'{"type":"input","data":"x"}', b"y" * 200, b"z" * 70000):
            if len(payload) > cockpit.MAX_FRAME:
                with self.assertRaises(cockpit.Closed):
                    self.read(client_frame(1, payload))
                continue
            self.assertEqual(self.read(client_frame(1, payload)), (1, payload))

    def test_fragments_are_joined_around_control_frames(self):
        data = (client_frame(1, b"hel", fin=False) + client_frame(9, b"p1")
                + client_frame(10, b"") + client_frame(0, b"lo", fin=False)
                + client_frame(0, b"!") + client_frame(8, b"\x03\xe8"))
        stream = io.BytesIO(data)
        pings = []
        self.assertEqual(cockpit.ws_read(stream, pings.append), (1, b"hello!"))
        self.assertEqual(pings, [b"p1"])
        self.assertEqual(cockpit.ws_read(stream, pings.append), (8, b"\x03\xe8"))
        with self.assertRaises(cockpit.Closed):
            cockpit.ws_read(stream)

    def test_refused_frames(self):
        cases = {
            "unmasked": client_frame(1, b"hi", masked=False),
            "continuation first": client_frame(0, b"hi"),
            "new message inside a fragmented one": client_frame(1, b"a", fin=False)
            + client_frame(1, b"b"),
            "fragmented control frame": client_frame(9, b"p", fin=False),
            "truncated": client_frame(1, b"hello")[:-2],
            "empty": b"",
        }
        for name, data in cases.items():
            with self.subTest(name):
                with self.assertRaises(cockpit.Closed):
                    self.read(data)

    def test_server_frames_and_handshake(self):
        self.assertEqual(cockpit.ws_frame(1, b"ab"), b"\x81\x02ab")
        self.assertEqual(cockpit.ws_frame(1, b"x" * 300)[:4], b"\x81\x7e\x01\x2c")
        self.assertEqual(cockpit.ws_frame(2, b"x" * 70000)[:10],
                         b"\x82\x7f" + struct.pack("!Q", 70000))
        # RFC 6455's own example.
        self.assertEqual(cockpit.ws_accept("dGhlIHNhbXBsZSBub25jZQ=="),
                         "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=")


class Input(unittest.TestCase):
    def setUp(self):
        self.calls = []
        self.original = cockpit.tmux
        cockpit.tmux = lambda *args: self.calls.append(args) or ""

    def tearDown(self):
        cockpit.tmux = self.original

    def test_messages_become_tmux_arguments(self):
        target = "=veskel-pane-a:"
        cases = [
            ({"type": "input", "data": "-t ls; Enter"},
             ("send-keys", "-t", target, "-l", "--", "-t ls; Enter")),
            ({"type": "key", "key": "Enter"}, ("send-keys", "-t", target, "Enter")),
            ({"type": "key", "key": "C-c"}, ("send-keys", "-t", target, "C-c")),
            ({"type": "resize", "cols": 90, "rows": 30},
             ("resize-window", "-t", target, "-x", "90", "-y", "30")),
            ({"type": "resize", "cols": 1, "rows": 100000},
             ("resize-window", "-t", target, "-x", "10", "-y", "200")),
        ]
        for message, want in cases:
            with self.subTest(message=message):
                self.calls.clear()
                self.assertTrue(cockpit.send_input("veskel-pane-a", message))
                self.assertEqual(self.calls, [want])

    def test_refused_messages_run_nothing(self):
        for message in ({"type": "key", "key": "-t"}, {"type": "key", "key": "Enter; kill"},
                        {"type": "input", "data": ""}, {"type": "input", "data": 5},
                        {"type": "input", "data": "x" * (cockpit.MAX_INPUT + 1)},
                        {"type": "resize", "cols": "80", "rows": 24}, {"type": "exec"},
                        [], "text", None):
            with self.subTest(message=message):
                self.calls.clear()
                self.assertFalse(cockpit.send_input("veskel-pane-a", message))
                self.assertEqual(self.calls, [])


if __name__ == "__main__":
    unittest.main()
