#!/usr/bin/env python3
"""A scripted UPnP internet gateway for what miniupnpd cannot show: an IGDv1
gateway (WANIPConnection:1, so no AddAnyPortMapping) that reports a given
external address and may hold its AddPortMapping answers back. It keeps no
real forwarding rules; it logs every action it answers, one line each.

  gateway.py --lan 192.168.77.1 --external 11.0.0.1 [--add-delay SECONDS]
             [--flood description|address] [--flood-body huge|endless|trickle]

A flood makes the description or the GetExternalIPAddress answer a hostile
body: 100 MB with its length declared, an endless one as fast as it can be
sent, or an endless one a byte every 50 ms.

Stops on SIGTERM, or after 60 s."""
import argparse
import http.server
import re
import socket
import struct
import sys
import threading
import time

SERVICE = "urn:schemas-upnp-org:service:WANIPConnection:1"
DEVICE = "urn:schemas-upnp-org:device:InternetGatewayDevice:1"
SEARCH_TARGETS = {DEVICE, SERVICE, "upnp:rootdevice", "ssdp:all"}

DESCRIPTION = """<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<device>
<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<friendlyName>scripted gateway</friendlyName>
<UDN>uuid:6b1f2e0a-0000-4000-8000-00000000a001</UDN>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<UDN>uuid:6b1f2e0a-0000-4000-8000-00000000a002</UDN>
<serviceList><service>
<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId>
<controlURL>/ctl/CmnIfCfg</controlURL><eventSubURL>/evt/CmnIfCfg</eventSubURL>
<SCPDURL>/WANCfg.xml</SCPDURL>
</service></serviceList>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<UDN>uuid:6b1f2e0a-0000-4000-8000-00000000a003</UDN>
<serviceList><service>
<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>/ctl/IPConn</controlURL><eventSubURL>/evt/IPConn</eventSubURL>
<SCPDURL>/WANIPCn.xml</SCPDURL>
</service></serviceList>
</device></deviceList>
</device></deviceList>
</device>
</root>
"""

ENVELOPE = ('<?xml version="1.0"?>\r\n<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>{}</s:Body></s:Envelope>\r\n')

log_lock = threading.Lock()


def log(line):
    with log_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def argument(body, name):
    match = re.search(r"<(?:\w+:)?%s>([^<]*)</" % name, body)
    return match.group(1) if match else ""


def make_handler(options):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def reply(self, status, body, content_type="text/xml; charset=\"utf-8\""):
            data = body.encode()
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)
            self.close_connection = True

        def flood(self, opening):
            """Sends a hostile body that starts like the real answer."""
            self.send_response(200)
            self.send_header("Content-Type", "text/xml; charset=\"utf-8\"")
            total = 100 * 1024 * 1024
            if options.flood_body == "huge":
                self.send_header("Content-Length", str(total))
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            log("flood %s %s" % (options.flood, options.flood_body))
            piece = opening.encode() + b"<x>" + b"a" * 65536
            sent = 0
            try:
                while options.flood_body != "huge" or sent < total:
                    if options.flood_body == "trickle":
                        self.wfile.write(piece[sent % len(piece):sent % len(piece) + 1])
                        self.wfile.flush()
                        sent += 1
                        time.sleep(0.05)
                        continue
                    chunk = piece if options.flood_body != "huge" else piece[:total - sent]
                    self.wfile.write(chunk)
                    sent += len(chunk)
                log("flood sent %d" % sent)
            except OSError:
                log("flood cut off after %d" % sent)

        def do_GET(self):
            if self.path == "/rootDesc.xml" and options.flood == "description":
                self.flood(DESCRIPTION[:200])
            elif self.path == "/rootDesc.xml":
                self.reply(200, DESCRIPTION)
            else:
                self.reply(404, "")

        def answer(self, action, values=()):
            fields = "".join("<{0}>{1}</{0}>".format(k, v) for k, v in values)
            self.reply(200, ENVELOPE.format(
                '<u:{0}Response xmlns:u="{1}">{2}</u:{0}Response>'.format(action, SERVICE, fields)))

        def fault(self, code, text):
            self.reply(500, ENVELOPE.format(
                "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
                '<detail><UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>{}</errorCode>'
                "<errorDescription>{}</errorDescription></UPnPError></detail></s:Fault>".format(code, text)))

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length).decode("utf-8", "replace")
            action = self.headers.get("SOAPAction", "").strip('"').rpartition("#")[2]
            if action == "GetStatusInfo":
                log(action)
                self.answer(action, [("NewConnectionStatus", "Connected"),
                                     ("NewLastConnectionError", "ERROR_NONE"), ("NewUptime", "100")])
            elif action == "GetExternalIPAddress" and options.flood == "address":
                self.flood(ENVELOPE[:120])
            elif action == "GetExternalIPAddress":
                log(action)
                self.answer(action, [("NewExternalIPAddress", options.external)])
            elif action == "AddPortMapping":
                port = argument(body, "NewExternalPort")
                log("AddPortMapping asked %s %s %s" % (port, argument(body, "NewInternalClient"),
                                                       argument(body, "NewLeaseDuration")))
                time.sleep(options.add_delay)
                log("AddPortMapping granted %s" % port)
                self.answer(action)
            elif action == "DeletePortMapping":
                log("DeletePortMapping %s" % argument(body, "NewExternalPort"))
                self.answer(action)
            else:
                log("refused %s" % action)
                self.fault(401, "Invalid Action")

    return Handler


def answer_searches(options, http_port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("0.0.0.0", 1900))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                    struct.pack("4s4s", socket.inet_aton("239.255.255.250"), socket.inet_aton(options.lan)))
    while True:
        data, sender = sock.recvfrom(2048)
        text = data.decode("latin-1")
        if not text.startswith("M-SEARCH"):
            continue
        target = ""
        for line in text.split("\r\n"):
            name, _, value = line.partition(":")
            if name.strip().upper() == "ST":
                target = value.strip()
        if target not in SEARCH_TARGETS:
            continue
        answered = DEVICE if target in ("ssdp:all", "upnp:rootdevice") else target
        sock.sendto(("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: {0}\r\n"
                     "USN: uuid:6b1f2e0a-0000-4000-8000-00000000a001::{0}\r\nEXT:\r\n"
                     "SERVER: Linux UPnP/1.0 scripted/1\r\nLOCATION: http://{1}:{2}/rootDesc.xml\r\n\r\n")
                    .format(answered, options.lan, http_port).encode(), sender)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lan", required=True)
    parser.add_argument("--external", required=True)
    parser.add_argument("--add-delay", type=float, default=0.0)
    parser.add_argument("--flood", choices=["none", "description", "address"], default="none")
    parser.add_argument("--flood-body", choices=["huge", "endless", "trickle"], default="huge")
    options = parser.parse_args()
    # A fixed port, so that a discovery cached earlier in the test still finds it.
    server = http.server.ThreadingHTTPServer((options.lan, 5000), make_handler(options))
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    threading.Thread(target=answer_searches, args=(options, server.server_address[1]), daemon=True).start()
    time.sleep(0.1)
    log("HTTP listening on port %d" % server.server_address[1])
    time.sleep(60)


if __name__ == "__main__":
    main()
