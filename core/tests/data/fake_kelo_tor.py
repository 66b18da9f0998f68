#!/usr/bin/env python3
# A stand-in for kelo-tor in the supervisor's tests. The test copies it
# beside the program as "kelo-tor" with VARIANT set; it checks the command
# line and the configuration file the supervisor hands it, writes what it
# found to "report.json" beside itself, then behaves as the variant says.
import json, os, socket, subprocess, sys, threading, time

VARIANT = "@VARIANT@"
here = os.path.dirname(os.path.abspath(sys.argv[0]))
argv = [os.fsencode(a).decode("utf-8", "surrogateescape") for a in sys.argv[1:]]

report = {"argv_ok": False, "toml_ok": False, "argv": [os.fsencode(a).hex() for a in sys.argv[1:]], "pid": os.getpid()}
port = 0
if len(sys.argv) == 8 and sys.argv[1:3] == ["proxy", "-c"] and sys.argv[4:7] == ["-l", "info", "-p"]:
    p = sys.argv[7]
    report["argv_ok"] = p.isdigit() and not p.startswith("0") and 0 < int(p) < 65536
    port = int(p) if report["argv_ok"] else 0
    try:
        with open(os.fsencode(sys.argv[3]), "rb") as f:
            text = f.read().decode("utf-8")
        keys = [l.split("=")[0].strip() for l in text.splitlines() if l and not l.startswith("#") and "=" in l]
        sections = [l for l in text.splitlines() if l.startswith("[")]
        report["toml_ok"] = keys == ["state_dir", "cache_dir", "console"] and sections == ["[storage]", "[logging]"]
        report["toml"] = text
    except Exception as e:  # reported, the test fails on toml_ok
        report["toml_error"] = str(e)
with open(os.path.join(here, "report.json"), "w") as f:
    json.dump(report, f)

def serve(listener):
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        try:
            conn.settimeout(2)
            if conn.recv(3) == b"\x05\x01\x00":
                conn.sendall(b"\x05\x00")
        except OSError:
            pass
        conn.close()

def listen():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(8)
    threading.Thread(target=serve, args=(s,), daemon=True).start()
    return s

def line(text):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()

def forever():
    while True:
        time.sleep(60)

def until_told():
    """Waits for the test's "go" beside this file (it saw Ready first), at
    most 30 s: a fixed pause was sometimes over before a loaded machine let
    the test look."""
    for _ in range(3000):
        if os.path.exists(os.path.join(here, "go")):
            return
        time.sleep(0.01)

line("Jan 01 00:00:00.000 [notice] kelo-tor stand-in starting")
if VARIANT == "ready":
    listen()
    line("[notice] Bootstrapped 100% (done): Sufficiently bootstrapped; the proxy is up")
    forever()
elif VARIANT == "silent":
    forever()
elif VARIANT == "no_listener":
    line("[notice] Sufficiently bootstrapped")
    forever()
elif VARIANT == "exit_after_ready":
    listen()
    line("[notice] Sufficiently bootstrapped")
    until_told()
    sys.exit(0)
elif VARIANT == "twice":
    s = listen()
    line("[notice] Sufficiently bootstrapped")
    until_told()
    s.shutdown(socket.SHUT_RDWR)  # wakes the accepting thread; a bare close would not
    s.close()
    line("[notice] Sufficiently bootstrapped")
    forever()
elif VARIANT == "not_utf8":
    sys.stderr.buffer.write(b"\xff\xfe broken\n")
    sys.stderr.flush()
    forever()
elif VARIANT == "microsocks":
    import ctypes
    def tie():  # the proxy ends with this process (PR_SET_PDEATHSIG, SIGTERM)
        ctypes.CDLL("libc.so.6").prctl(1, 15)
    proxy = subprocess.Popen(["/usr/bin/microsocks", "-i", "127.0.0.1", "-p", str(port), "-b", "127.0.0.3"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=tie)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.05)
    line("[notice] Sufficiently bootstrapped")
    try:
        proxy.wait()
    finally:
        proxy.kill()
sys.exit(2)
