#!/usr/bin/env python3
"""One slow backend beside a healthy one (driver of bench/login/slow_backend.sh).

Plays two upstream providers on 127.0.0.1 and the browsers:
  - "slow": discovery, /auth, /jwks; its /token reads the request and never answers.
  - "fast": discovery, /auth, /jwks (only /authorize is sent to it here).
With `serve` started by the wrapper, it sends HUNG callbacks for logins of the
slow backend at once, then, while they hang, times /authorize at the fast
backend and /healthz (sequential requests), and records when each hung
callback was answered and with what.

  slow_backend.py serve-backends WORKDIR        writes WORKDIR/ports, serves until killed
  slow_backend.py drive PORT HUNG PROBES        prints the figures
"""
import asyncio
import json
import statistics
import sys
import time
import urllib.parse


async def read_request(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, target, _ = lines[0].split(" ", 2)
    length = 0
    for line in lines[1:]:
        if line.lower().startswith("content-length:"):
            length = int(line.split(":", 1)[1])
    if length:
        await reader.readexactly(length)
    return method, target


def answer(status, body, ctype="application/json"):
    data = body.encode()
    return (f"HTTP/1.1 {status}\r\nContent-Type: {ctype}\r\nContent-Length: {len(data)}\r\n"
            f"Connection: close\r\n\r\n").encode() + data


async def provider(name, port_box, hung_box):
    async def handle(reader, writer):
        try:
            method, target = await read_request(reader)
            path = target.split("?", 1)[0]
            issuer = f"http://127.0.0.1:{port_box[name]}"
            if path == "/.well-known/openid-configuration":
                writer.write(answer("200 OK", json.dumps({
                    "issuer": issuer, "authorization_endpoint": issuer + "/auth",
                    "token_endpoint": issuer + "/token", "jwks_uri": issuer + "/jwks",
                    "response_types_supported": ["code"], "subject_types_supported": ["public"],
                    "id_token_signing_alg_values_supported": ["RS256"]})))
            elif path == "/jwks":
                writer.write(answer("200 OK", '{"keys":[]}'))
            elif path == "/token" and name == "slow":
                hung_box.append(writer)  # accepted, never answered
                await asyncio.Event().wait()
            else:
                writer.write(answer("404 Not Found", "{}"))
            await writer.drain()
            writer.close()
        except (asyncio.IncompleteReadError, ConnectionError):
            writer.close()

    server = await asyncio.start_server(handle, "127.0.0.1", 0, backlog=4096)
    port_box[name] = server.sockets[0].getsockname()[1]
    return server


async def serve_backends(work):
    ports, hung = {}, []
    servers = [await provider("slow", ports, hung), await provider("fast", ports, hung)]
    with open(f"{work}/ports", "w") as f:
        f.write(f"{ports['slow']} {ports['fast']}\n")
    await asyncio.gather(*(s.serve_forever() for s in servers))


async def request(port, target, cookie=None, sent=None):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    extra = f"Cookie: {cookie}\r\n" if cookie else ""
    writer.write(f"GET {target} HTTP/1.1\r\nHost: localhost\r\n{extra}Connection: close\r\n\r\n".encode())
    await writer.drain()
    if sent is not None:
        sent.append(time.monotonic())  # the request is out: about when the server has it
    data = await reader.read()
    writer.close()
    head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
    headers = [h.split(":", 1) for h in head[1:] if ":" in h]
    return int(head[0].split(" ")[1]), {k.strip().lower(): v.strip() for k, v in headers}


def authorize_target(state, connector):
    return ("/authorize?client_id=benchclient&redirect_uri=https%3A%2F%2Fapp.example%2Fcb"
            f"&response_type=code&scope=openid&state={state}&connector_id={connector}")


async def timed(port, target):
    start = time.monotonic()
    status, _ = await request(port, target)
    return time.monotonic() - start, status


def ms(seconds):
    return f"{seconds * 1000:.0f} ms" if seconds < 10 else f"{seconds:.1f} s"


async def drive(port, hung_n, probes):
    # The logins of the slow backend, started (untimed): our state and cookie.
    logins = []
    for i in range(hung_n):
        state = f"hung-{i}"
        status, h = await request(port, authorize_target(state, "slow"))
        assert status == 302, status
        upstream = urllib.parse.parse_qs(urllib.parse.urlsplit(h["location"]).query)["state"][0]
        logins.append((state, upstream, h["set-cookie"].split(";", 1)[0]))

    async def hung_callback(state, upstream, cookie):
        sent = []
        status, h = await request(port, f"/callback?code=c-{state}&state={upstream}", cookie, sent)
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(h.get("location", "")).query)
        ok = status == 302 and query.get("error") == ["temporarily_unavailable"] and query.get("state") == [state]
        return time.monotonic() - sent[0], ok

    callbacks = [asyncio.create_task(hung_callback(*login)) for login in logins]
    await asyncio.sleep(1)  # the callbacks are in, waiting for the slow backend
    healthz, authorize = [], []
    for i in range(probes):
        healthz.append(await timed(port, "/healthz"))
        authorize.append(await timed(port, authorize_target(f"probe-{i}", "fast")))
    ended = await asyncio.gather(*callbacks)

    def line(label, samples):
        times = sorted(t for t, _ in samples)
        print(f"{label:<44} n={len(times):<4} min {ms(times[0]):>8}   p50 {ms(statistics.median(times)):>8}   max {ms(times[-1]):>8}")
    line("/healthz while they hang", healthz)
    line("/authorize (other backend) while they hang", authorize)
    line("hung /callback: sent to its answer", ended)
    print(f"hung /callback answered temporarily_unavailable with its state: {sum(ok for _, ok in ended)} of {len(ended)}")
    print(f"other answers: /healthz {sorted({s for _, s in healthz})}, /authorize {sorted({s for _, s in authorize})}")


if __name__ == "__main__":
    if sys.argv[1] == "serve-backends":
        asyncio.run(serve_backends(sys.argv[2]))
    else:
        asyncio.run(drive(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])))
