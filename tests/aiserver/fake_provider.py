"""A loopback stand-in for the four remote model providers, over HTTPS with a test CA.

usage: fake_provider.py <work dir> <request log>

Every request is logged (one JSON line: method, path, headers, body, peer, sni) before it is answered.
What the answer is comes from the request itself: the "model" of a chat body, or the bearer key of a
models GET:
  ok / anything else   a normal reply in the path's dialect, the text "hello from <model>"
  status-<n>           that status with a small JSON body
  length               a reply whose finish reason is "LENGTH"
  refusal / empty / error-text   the reply shapes of the dialect
  body-exact / body-over         a 200 body of exactly 8 MiB / one byte more
  silent               reads the request and never answers
  slow-reader          reads the request body in small pieces, slowly, then answers
  models-<n>           (GET) n models; every third one is an embedding or an image model
"""
import json
import sys
import threading
import time

import fake_tls

LIMIT = 8 * 1024 * 1024

OLLAMA_PATHS = {"/api/chat", "/api/tags"}


def chat_reply(path, model, shape):
    if path in OLLAMA_PATHS:
        if shape == "length":
            return {"message": {"content": "cut", "role": "assistant"}, "done_reason": "LENGTH"}
        if shape == "refusal":
            return {"error": "refused by policy"}
        if shape == "empty":
            return {"message": {"content": ""}}
        return {"message": {"content": f"hello from {model}", "role": "assistant"}, "done": True}
    if shape == "length":
        return {"choices": [{"message": {"content": "cut"}, "finish_reason": "LENGTH"}]}
    if shape == "refusal":
        return {"choices": [], "error": {"message": "refused"}}
    if shape == "empty":
        return {"choices": [{"message": {"content": ""}, "finish_reason": "stop"}]}
    return {"choices": [{"message": {"content": f"hello from {model}"}, "finish_reason": "stop"}]}


def models_reply(path, n):
    ollama = path in OLLAMA_PATHS
    out = []
    for i in range(n):
        if ollama:
            entry = {"name": f"m{i}", "model": f"m{i}:latest", "details": {"family": "qwen2"}}
            if i % 3 == 2:
                entry["details"] = {"family": "nomic-bert"}
        else:
            entry = {"id": f"vendor/m{i}", "architecture": {"input_modalities": ["text"],
                                                            "output_modalities": ["text"]}}
            if i % 3 == 2:
                entry["architecture"] = {"modality": "text->image"}
        out.append(entry)
    return {"models": out} if ollama else {"data": out}


def main():
    work, log_path = sys.argv[1], sys.argv[2]
    lock = threading.Lock()

    def handle(conn):
        while True:
            head = conn.read_head()
            if head is None:
                return
            method, path, headers = head
            hmap = dict(headers)
            length = int(hmap.get("content-length", "0") or 0)
            auth = hmap.get("authorization", "")
            key = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
            directive = key
            model = ""
            slow = False
            if method == "POST":
                # The directive is read from the first bytes when the client sends a body slowly.
                peek = conn.buf[: min(len(conn.buf), 4096)]
                slow = b"slow-reader" in peek or length > 1024 * 1024
            throttle = None
            if slow:
                # Waits before reading, then reads in small steps: the client's sends block meanwhile.
                time.sleep(1.0)
                throttle = lambda: time.sleep(0.002)
            body = conn.read_body(length, throttle)
            if method == "POST":
                try:
                    model = json.loads(body).get("model", "")
                except ValueError:
                    model = ""
                directive = model
            with lock:
                fake_tls.log_line(log_path, {"method": method, "path": path, "headers": headers,
                                             "body": body.decode("utf-8", "replace") if len(body) < 65536 else
                                             f"<{len(body)} bytes>", "peer": conn.peer, "sni": conn.sni})
            if directive == "silent":
                while conn._more():
                    pass
                return
            status = 200
            if directive.startswith("status-"):
                status = int(directive[len("status-"):])
                payload = json.dumps({"error": {"message": "status"}}).encode()
            elif directive == "body-exact":
                payload = b" " * LIMIT
            elif directive == "body-over":
                payload = b" " * (LIMIT + 1)
            elif method == "GET" and directive.startswith("models-"):
                payload = json.dumps(models_reply(path, int(directive[len("models-"):]))).encode()
            elif method == "GET":
                payload = json.dumps(models_reply(path, 3)).encode()
            else:
                payload = json.dumps(chat_reply(path, model, directive)).encode()
            reason = {200: "OK"}.get(status, "Status")
            extra = "Location: https://127.0.0.1/elsewhere\r\n" if status in (301, 302) else ""
            conn.send(f"HTTP/1.1 {status} {reason}\r\nContent-Type: application/json\r\n{extra}"
                      f"Content-Length: {len(payload)}\r\n\r\n".encode() + payload)

    fake_tls.serve(work, handle)


if __name__ == "__main__":
    main()
