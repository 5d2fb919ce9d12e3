#!/usr/bin/python3
"""A small SMTP server on loopback for tests: every message it receives is appended to a file
as one JSON line {"from": ..., "to": [...], "data": "<the whole message>"}.

Usage: smtp_sink.py PORT FILE   (prints "ready" once it listens; stops on SIGTERM)
Debian's python3-aiosmtpd serves the protocol (scripts/setup installs it).
"""
import json
import signal
import sys
import threading

from aiosmtpd.controller import Controller


class Keep:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    async def handle_DATA(self, server, session, envelope):
        line = json.dumps({
            'from': envelope.mail_from,
            'to': list(envelope.rcpt_tos),
            'data': envelope.content.decode('utf-8', 'replace'),
        })
        with self.lock, open(self.path, 'a', encoding='utf-8') as f:
            f.write(line + '\n')
        return '250 OK'


def main():
    port, path = int(sys.argv[1]), sys.argv[2]
    controller = Controller(Keep(path), hostname='127.0.0.1', port=port)
    controller.start()
    print('ready', flush=True)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    stop.wait()
    controller.stop()


if __name__ == '__main__':
    main()
