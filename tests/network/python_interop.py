#!/usr/bin/python3
"""The secure control channel against a peer that is not ours: dissononce for
Noise_XX_25519_ChaChaPoly_SHA256 and websockets (keep-alive pings off) for the
WebSocket, talking to our interop_peer in both roles over 127.0.0.1.

Usage: python_interop.py <path to interop_peer>
"""

import asyncio
import hashlib
import subprocess
import sys

import websockets
from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.sha256 import SHA256Hash
from dissononce.processing.handshakepatterns.interactive.XX import XXHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState

PROLOGUE = b"wickerfrond-sorn/control/v2"
DEVICE_ID_LABEL = b"wickerfrond-sorn/device-id/1"
PAIRING_LABEL = b"wickerfrond-sorn/pairing/v1"
TIMEOUT = 20


def device_id(public_key: bytes) -> str:
    return "gc_" + hashlib.sha256(DEVICE_ID_LABEL + public_key).hexdigest()


def pairing_code(handshake_hash: bytes) -> str:
    digest = hashlib.sha256(PAIRING_LABEL + handshake_hash).digest()
    return "%06d" % (int.from_bytes(digest[:4], "big") % 1000000)


def new_state(initiator: bool):
    dh = X25519DH()
    keypair = dh.generate_keypair()
    hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), SHA256Hash()), X25519DH())
    hs.initialize(XXHandshakePattern(), initiator, PROLOGUE, s=keypair)
    return hs, keypair


class Peer:
    """Our program, run as a child process."""

    def __init__(self, program, *args):
        self.proc = subprocess.Popen([program, *args], stdout=subprocess.PIPE, text=True)
        self.lines = {}

    async def expect(self, key):
        loop = asyncio.get_running_loop()
        while key not in self.lines:
            line = await asyncio.wait_for(loop.run_in_executor(None, self.proc.stdout.readline), TIMEOUT)
            if not line:
                raise AssertionError("peer exited before printing %s (have %r)" % (key, self.lines))
            name, _, value = line.strip().partition(" ")
            if name == "ERROR":
                raise AssertionError("peer failed: " + value)
            self.lines[name] = value
        return self.lines[key]

    def finish(self):
        try:
            return self.proc.wait(timeout=TIMEOUT)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()


def check(condition, message):
    if not condition:
        raise AssertionError(message)


async def handshake(ws, hs, initiator):
    """Runs the three XX messages with empty payloads; returns (send, receive)."""
    sizes = []
    result = None
    for n in range(3):
        if (n + (1 if initiator else 0)) % 2 == 1:
            buf = bytearray()
            result = hs.write_message(b"", buf)
            sizes.append(len(buf))
            await ws.send(bytes(buf))
        else:
            message = await asyncio.wait_for(ws.recv(), TIMEOUT)
            check(isinstance(message, bytes), "handshake message must be binary")
            sizes.append(len(message))
            result = hs.read_message(message, bytearray())
    check(sizes == [32, 96, 64], "handshake message sizes %r" % sizes)
    c1, c2 = result
    return (c1, c2) if initiator else (c2, c1)


async def python_initiates(program):
    peer = Peer(program, "serve")
    try:
        port = int(await peer.expect("PORT"))
        our_id = await peer.expect("ID")
        hs, keypair = new_state(True)
        async with websockets.connect(
            "ws://127.0.0.1:%d/control" % port, ping_interval=None, compression=None, max_size=65535
        ) as ws:
            send, receive = await handshake(ws, hs, True)
            code = pairing_code(hs.symmetricstate.get_handshake_hash())
            check(device_id(hs.rs.data) == our_id, "responder proved another id")
            check(await peer.expect("PEER") == device_id(keypair.public.data), "responder saw another id")
            check(await peer.expect("CODE") == code, "pairing codes differ")
            await ws.send(send.encrypt_with_ad(b"", b"hello from python"))
            reply = receive.decrypt_with_ad(b"", await asyncio.wait_for(ws.recv(), TIMEOUT))
            check(reply == b"echo: hello from python", "reply %r" % reply)
            check(await peer.expect("GOT") == "hello from python", "peer got something else")
        check(peer.finish() == 0, "peer exit status")
    finally:
        if peer.proc.poll() is None:
            peer.proc.kill()
    print("python initiator against our responder: ok, code", code)


async def python_responds(program):
    done = asyncio.get_running_loop().create_future()

    async def serve(ws, path=None):
        try:
            hs, keypair = new_state(False)
            send, receive = await handshake(ws, hs, False)
            text = receive.decrypt_with_ad(b"", await asyncio.wait_for(ws.recv(), TIMEOUT))
            await ws.send(send.encrypt_with_ad(b"", b"echo: " + text))
            done.set_result((hs, keypair, text))
        except Exception as e:  # handed to the test body
            done.set_exception(e)

    async with websockets.serve(serve, "127.0.0.1", 0, ping_interval=None, compression=None, max_size=65535) as server:
        port = server.sockets[0].getsockname()[1]
        peer = Peer(program, "connect", str(port))
        try:
            our_id = await peer.expect("ID")
            hs, keypair, text = await asyncio.wait_for(done, TIMEOUT)
            check(text == b"hello from the initiator", "got %r" % text)
            code = pairing_code(hs.symmetricstate.get_handshake_hash())
            check(device_id(hs.rs.data) == our_id, "initiator proved another id")
            check(await peer.expect("PEER") == device_id(keypair.public.data), "initiator saw another id")
            check(await peer.expect("CODE") == code, "pairing codes differ")
            check(await peer.expect("GOT") == "echo: hello from the initiator", "initiator got something else")
            check(peer.finish() == 0, "peer exit status")
        finally:
            if peer.proc.poll() is None:
                peer.proc.kill()
    print("our initiator against python responder: ok, code", code)


def main():
    program = sys.argv[1]
    asyncio.run(python_initiates(program))
    asyncio.run(python_responds(program))


if __name__ == "__main__":
    main()
