#!/usr/bin/python3
"""An independent mDNS browser and responder for the namespace tests.

  zeroconf_peer.py browse ADDRESS            prints one line per service of our type
                                             other than its own: "SERVICE <name> <port>
                                             <address> <key>=<value>|..." (TXT in record order)
  zeroconf_peer.py publish ADDRESS DEVICE_ID NAME
                                             publishes a service of our type until stdin ends

Runs only inside a network namespace that a test made.
"""
import os
import socket
import sys
import threading

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf

SERVICE_TYPE = "_gc-sorn._tcp.local."


def txt_entries(raw: bytes):
    entries, i = [], 0
    while i < len(raw):
        length = raw[i]
        entries.append(raw[i + 1:i + 1 + length].decode("utf-8", "replace"))
        i += 1 + length
    return entries


def browse(address: str) -> None:
    zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
    seen = set()
    lock = threading.Lock()

    def changed(zeroconf, service_type, name, state_change):
        if state_change is not ServiceStateChange.Added and state_change is not ServiceStateChange.Updated:
            return
        info = zeroconf.get_service_info(service_type, name, timeout=3000)
        if info is None:
            return
        line = "SERVICE %s %d %s %s" % (name, info.port, ",".join(info.parsed_addresses()),
                                        "|".join(txt_entries(info.text)))
        with lock:
            if line in seen:
                return
            seen.add(line)
            print(line, flush=True)

    ServiceBrowser(zc, SERVICE_TYPE, handlers=[changed])
    sys.stdin.read()
    zc.close()


def publish(address: str, device_id: str, name: str) -> None:
    zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
    info = ServiceInfo(
        SERVICE_TYPE,
        "python-peer." + SERVICE_TYPE,
        addresses=[socket.inet_aton(address)],
        port=38421,
        properties={"device_id": device_id, "device_name": name, "platform": "linux",
                    "app_version": "0.3.2", "protocol_version": "2"},
        server="python-peer.local.",
    )
    zc.register_service(info)
    print("PUBLISHED", flush=True)
    sys.stdin.read()
    zc.unregister_service(info)
    zc.close()


def main() -> int:
    if os.stat("/proc/self/ns/net").st_ino == _initial_namespace_inode():
        print("zeroconf_peer: refusing to run in the initial network namespace", file=sys.stderr)
        return 2
    if len(sys.argv) == 3 and sys.argv[1] == "browse":
        browse(sys.argv[2])
    elif len(sys.argv) == 5 and sys.argv[1] == "publish":
        publish(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


def _initial_namespace_inode():
    """The initial namespace's inode; when it cannot be read, the test's own
    namespace must be one made by `ip netns add`."""
    try:
        return os.stat("/proc/1/ns/net").st_ino
    except OSError:
        own = os.stat("/proc/self/ns/net")
        for entry in os.listdir("/run/netns"):
            named = os.stat(os.path.join("/run/netns", entry))
            if (named.st_ino, named.st_dev) == (own.st_ino, own.st_dev):
                return None
        return own.st_ino


if __name__ == "__main__":
    sys.exit(main())
