"""kelo-mcp as an MCP client runs it: lines on standard input, replies on
standard output, and tool calls relayed to a stand-in for the application's
command-line bridge on a socket in a temporary data home.

Usage: kelo_mcp_program.py KELO_MCP APP_ID VERSION GOLDEN [unittest args]
The standard client's cases run node (KELO_NODE) on KELO_MCP_CLIENT.
"""
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "testkit"))
from standin_bridge import Bridge, frame  # noqa: E402

KELO_MCP, APP_ID, VERSION, GOLDEN = sys.argv[1:5]
TIMEOUT = 30

DOOR_TEXT = {
    "app_not_running": "The Kelo app is not running: start Kelo, unlock the vault, and call this tool again.",
    "door_unreachable": "Kelo did not answer on its local connection even though it is marked open: open Kelo and, "
                        "under Settings, Command line, switch \u201cLet the kelo command reach this vault\u201d off "
                        "and on again, then call this tool again.",
}


def line(message):
    return (json.dumps(message, separators=(",", ":")) + "\n").encode()


def request(rid, method, params=None):
    message = {"jsonrpc": "2.0", "id": rid, "method": method}
    if params is not None:
        message["params"] = params
    return message


def call(rid, tool, arguments=None):
    params = {"name": tool}
    if arguments is not None:
        params["arguments"] = arguments
    return request(rid, "tools/call", params)


def answer(result):
    return frame(json.dumps({"ok": True, "result": result}).encode())


def state(version, **more):
    content = {"appVersion": version, "unlocked": True}
    content.update(more)
    return {"content": [{"type": "text", "text": "state"}], "structuredContent": content}


class Case(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.data = os.path.join(self.tmp.name, "data")
        self.door = os.path.join(self.data, APP_ID)
        os.makedirs(self.door)
        self.env = {"PATH": os.environ.get("PATH", ""), "HOME": os.path.join(self.tmp.name, "home"),
                    "XDG_DATA_HOME": self.data}

    def run_mcp(self, data, env=None):
        ran = subprocess.run([KELO_MCP], input=data, capture_output=True, env=env or self.env, timeout=TIMEOUT)
        self.assertEqual(ran.stderr, b"")
        return ran

    def replies(self, *messages, env=None):
        ran = self.run_mcp(b"".join(m if isinstance(m, bytes) else line(m) for m in messages), env)
        self.assertEqual(ran.returncode, 0)
        self.assertTrue(ran.stdout == b"" or ran.stdout.endswith(b"\n"))
        return [json.loads(text) for text in ran.stdout.decode().splitlines()]

    def result(self, *messages, env=None):
        return self.replies(*messages, env=env)[-1]["result"]

    def bridge(self, reply):
        bridge = Bridge(os.path.join(self.door, "cli.sock"), reply)
        self.addCleanup(bridge.close)
        return bridge

    def stale_socket(self, status):
        path = os.path.join(self.door, "cli.sock")
        left = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        left.bind(path)
        left.close()
        if status is not None:
            with open(os.path.join(self.door, "cli-status"), "wb") as f:
                f.write(status)


class Handshake(Case):
    def test_versions_and_server_info(self):
        # What the SDK releases of the last year ask for is answered in kind;
        # a version this program does not know gets its own latest.
        for asked, answered in [("2025-06-18", "2025-06-18"), ("2025-11-25", "2025-11-25"),
                                ("2025-03-26", "2025-03-26"), ("2024-11-05", "2024-11-05"),
                                ("2024-10-07", "2025-11-25"), ("2099-01-01", "2025-11-25"),
                                (None, "2025-11-25")]:
            params = {"clientInfo": {"name": "c"}, "capabilities": {}}
            if asked:
                params["protocolVersion"] = asked
            result = self.result(request(1, "initialize", params))
            self.assertEqual(result, {"protocolVersion": answered, "capabilities": {"tools": {}},
                                      "serverInfo": {"name": "kelo-mcp", "version": VERSION}}, asked)

    def test_the_first_message_decides_the_opening(self):
        later_init = request(2, "initialize", {"protocolVersion": "2025-11-25"})
        cases = [
            ([request(1, "server/discover")], "2026-07-28"),
            # An initialize notification opens as something else, unanswered.
            ([{"jsonrpc": "2.0", "method": "initialize"}], "2026-07-28"),
            # A line that is no JSON decides nothing.
            ([b"not json\n"], "2025-11-25"),
            # The envelope is not looked at.
            ([{"jsonrpc": "1.0", "id": 1, "method": "initialize"}], "2025-11-25"),
        ]
        for first, version in cases:
            replies = self.replies(*first, later_init)
            self.assertEqual(replies[-1]["result"]["protocolVersion"], version, first)
        discover = self.replies(request(1, "server/discover"))[0]["result"]
        self.assertEqual(discover["protocolVersion"], "2026-07-28")
        self.assertEqual([t["name"] for t in discover["tools"]][:2], ["note_search", "note_read"])

    def test_ping_list_and_unknown_methods(self):
        with open(GOLDEN, "rb") as f:
            golden = f.read().rstrip(b"\n")
        ran = self.run_mcp(line(request(1, "tools/list", {"cursor": "x"})) + line(request(2, "ping")) +
                           line(request(3, "resources/list")))
        out = ran.stdout.split(b"\n")
        self.assertEqual(out[0], b'{"id":1,"jsonrpc":"2.0","result":' + golden + b"}")
        self.assertEqual(out[1], b'{"id":2,"jsonrpc":"2.0","result":{}}')
        self.assertEqual(json.loads(out[2]), {"jsonrpc": "2.0", "id": 3,
                                              "error": {"code": -32601, "message": "Method not found"}})


class Lines(Case):
    def test_the_frame_limit(self):
        ping = line(request(1, "ping"))[:-1]
        exact = ping + b" " * (4194304 - len(ping)) + b"\n"
        self.assertEqual(self.replies(exact, request(2, "ping")), [
            {"jsonrpc": "2.0", "id": 1, "result": {}}, {"jsonrpc": "2.0", "id": 2, "result": {}}])
        over = ping + b" " * (4194305 - len(ping)) + b"\n"
        ran = self.run_mcp(over + line(request(2, "ping")))
        self.assertEqual(ran.returncode, 0)
        self.assertEqual(ran.stdout, b'{"error":{"code":-32600,"message":"Request exceeds the maximum frame size"},'
                                     b'"id":null,"jsonrpc":"2.0"}\n')

    def test_faults_are_answered_and_the_next_line_served(self):
        parse = {"jsonrpc": "2.0", "id": None, "error": {"code": -32700, "message": "Parse error"}}
        invalid = {"jsonrpc": "2.0", "id": None, "error": {"code": -32600, "message": "Invalid Request"}}
        pong = {"jsonrpc": "2.0", "id": 9, "result": {}}
        deep = lambda n: b'{"jsonrpc":"2.0","id":9,"method":"ping","params":' + b"[" * n + b"]" * n + b"}\n"
        cases = [
            (b'{"jsonrpc":"2.0","id":1,"method":"ping"}\xff\n', [parse]),
            (b'{"jsonrpc":"2.0","id":1,"method":"ping"} {}\n', [parse]),
            (line([request(1, "ping")]), [invalid]),
            (b'{"jsonrpc":2.0,"id":1,"method":"ping"}\n', [invalid]),
            (b'{"jsonrpc":"2.0 ","id":1,"method":"ping"}\n', [invalid]),
            (b'{"jsonrpc":"2.0","id":1,"method":"ping","id":2}\n', [parse]),
            (deep(127), [pong]),
            (deep(128), [parse]),
            (b"\n   \t\r\n", []),
            ("\u00a0\u2003\n".encode(), []),
            (b"\xc2\xa0" + line(request(1, "ping")), [parse]),
            (line(request(1, "ping"))[:-1] + b"\xc2\xa0\n", [parse]),
            (line({"jsonrpc": "2.0", "method": "notifications/initialized"}) +
             line({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": 1}}) +
             line({"jsonrpc": "2.0", "method": "tools/call", "params": {"name": "note_read"}}), []),
        ]
        for data, expected in cases:
            self.assertEqual(self.replies(data, request(9, "ping")), expected + [pong], data[:60])

    def test_a_line_nested_too_deep_is_refused_before_it_is_built(self):
        # 4 MiB of brackets: refused at the 129th, so the program's peak
        # memory stays near the line it read (a built tree takes hundreds of
        # megabytes).
        source = os.path.join(self.tmp.name, "deep")
        with open(source, "wb") as f:
            f.write(b"[" * 4194304 + b"\n" + line(request(9, "ping")))
        with open(source, "rb") as stdin, tempfile.TemporaryFile() as stdout, tempfile.TemporaryFile() as stderr:
            proc = subprocess.Popen([KELO_MCP], stdin=stdin, stdout=stdout, stderr=stderr, env=self.env)
            # Reaped here, so its own resource usage is at hand.
            _, status, usage = os.wait4(proc.pid, 0)
            proc.returncode = os.waitstatus_to_exitcode(status)
            stdout.seek(0)
            stderr.seek(0)
            out, err = stdout.read(), stderr.read()
        self.assertEqual((proc.returncode, err), (0, b""))
        self.assertEqual([json.loads(text) for text in out.decode().splitlines()], [
            {"jsonrpc": "2.0", "id": None, "error": {"code": -32700, "message": "Parse error"}},
            {"jsonrpc": "2.0", "id": 9, "result": {}}])
        self.assertLess(usage.ru_maxrss, 64 * 1024, "peak memory in KiB")

    def test_ids_are_echoed_and_the_last_line_needs_no_line_feed(self):
        for rid in [None, 0, -1, 1.5, "s", {"a": [1, {"b": None}]}, [1, "x"]]:
            self.assertEqual(self.replies(line(request(rid, "ping"))[:-1]), [{"jsonrpc": "2.0", "id": rid,
                                                                               "result": {}}], rid)


class Calls(Case):
    def test_bad_parameters_and_unknown_tools(self):
        bridge = self.bridge(lambda r: answer(state(VERSION)))
        bad = {"code": -32602, "message": "Invalid params"}
        for params in [None, [], {"arguments": {}}, {"name": 3},
                       {"name": "note_read", "arguments": None}, {"name": "note_read", "arguments": "x"},
                       {"name": "note_read", "arguments": [1]}, {"name": "note_read", "arguments": 2}]:
            self.assertEqual(self.replies(request(1, "tools/call", params))[0]["error"], bad, params)
        for name in ["note_delete", "Note_Read", " note_read"]:
            result = self.result(call(1, name, {}))
            self.assertEqual(result["_meta"], {"reason": "unknown_tool"}, name)
            self.assertTrue(result["isError"])
            self.assertNotIn("structuredContent", result)
        self.assertEqual(bridge.requests, [])

    def test_the_release_check_guards_every_tool_but_vault_state(self):
        bridge = self.bridge(lambda r: answer(state(VERSION) if r["tool"] == "vault_state" else
                                              {"content": [{"type": "text", "text": "done"}], "isError": False}))
        self.assertEqual(self.result(call(1, "note_read", {"note_id": "n"})),
                         {"content": [{"type": "text", "text": "done"}], "isError": False})
        self.assertEqual(bridge.raw, [
            b'{"arguments":{},"cmd":"mcp_call","connection":"unnamed-client","tool":"vault_state"}',
            b'{"arguments":{"note_id":"n"},"cmd":"mcp_call","connection":"unnamed-client","tool":"note_read"}'])
        # Nothing remembered: each call asks again; no arguments send an empty object.
        self.result(call(1, "view_list"), call(2, "view_list"))
        self.assertEqual([r["tool"] for r in bridge.requests[2:]], ["vault_state", "view_list"] * 2)
        self.assertEqual(bridge.requests[-1]["arguments"], {})

    def test_a_cancelled_request_is_not_answered(self):
        bridge = self.bridge(lambda r: answer(state(VERSION)))

        def cancel(rid):
            return {"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": rid}}

        # All lines are waiting when the first call is relayed: its notice comes
        # while it runs, the second's before it starts.
        got = self.replies(call(1, "vault_state"), call(2, "vault_state"), cancel(1), cancel(2), request(3, "ping"))
        self.assertEqual([r["id"] for r in got], [3])
        self.assertEqual(len(bridge.requests), 1)
        # Only a notice naming the request's own id, of the same type, cancels it.
        cases = [
            ("a", cancel("b"), ["a"]),
            (1, cancel("1"), [1]),
            (1, {"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": 1}, "id": 9}, [1, 9]),
            (1, {"jsonrpc": "2.0", "method": "notifications/progress", "params": {"requestId": 1}}, [1]),
            (1, {"jsonrpc": "2.0", "method": "notifications/cancelled", "params": [1]}, [1]),
        ]
        for rid, notice, ids in cases:
            got = self.replies(call(rid, "vault_state"), notice)
            self.assertEqual([r.get("id") for r in got], ids, notice)
        # The protocol does not let a client cancel its initialize.
        got = self.replies(request(0, "initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                                     "clientInfo": {"name": "c", "version": "1"}}), cancel(0))
        self.assertEqual([r["id"] for r in got], [0])

    def test_refusals_of_the_release_check(self):
        major = int(VERSION.split(".")[0])
        older = "The app is the older of the two"
        newer = "The helper is the older of the two"
        same = "Quit and restart Kelo, then restart the MCP client, so both come from the same release"
        long_version = VERSION + "-" + "x" * 300
        cases = [
            (state(VERSION + "-alpha"), "stale_helper", older),
            (state("%d.0.0" % (major + 1)), "stale_helper", newer),
            (state(VERSION + ".0" if VERSION.count(".") < 2 else " " + VERSION), "stale_helper", same),
            (state(long_version), "stale_helper", " \u2026. " + older),
            ({"content": [], "structuredContent": {"unlocked": True}}, "host_version_unknown", "cannot prove"),
            (state(7), "host_version_unknown", "cannot prove"),
            ({"content": []}, "host_version_unknown", "cannot prove"),
        ]
        for answered, reason, words in cases:
            bridge = Bridge(os.path.join(self.door, "cli.sock"), lambda r, a=answered: answer(a))
            try:
                result = self.result(call(1, "note_search", {"query": "q"}))
            finally:
                bridge.close()
                os.unlink(os.path.join(self.door, "cli.sock"))
            self.assertEqual(result["_meta"], {"reason": reason}, answered)
            self.assertIn(words, result["content"][0]["text"])
            self.assertEqual(len(result["content"][0]["text"].encode()) < 1000, True)
            self.assertEqual([r["tool"] for r in bridge.requests], ["vault_state"])
            # vault_state itself is relayed whatever the version.
            bridge = Bridge(os.path.join(self.door, "cli.sock"), lambda r, a=answered: answer(a))
            try:
                self.assertEqual(self.result(call(1, "vault_state")), answered)
            finally:
                bridge.close()
                os.unlink(os.path.join(self.door, "cli.sock"))

    def test_a_refused_state_is_the_answer(self):
        bridge = self.bridge(lambda r: frame(b'{"ok":false,"error":{"kind":"vault_locked","message":"Locked."}}'))
        result = self.result(call(1, "note_edit", {}))
        self.assertEqual(result, {"content": [{"type": "text", "text": "Locked."}], "isError": True,
                                  "_meta": {"reason": "vault_locked"}})
        self.assertEqual(len(bridge.requests), 1)

    def test_the_connection_name(self):
        init = lambda name: request(1, "initialize", {"clientInfo": {"name": name}})
        cases = [
            ({}, [call(2, "vault_state")], "unnamed-client"),
            ({"KELO_MCP_CONNECTION": " desk \u00a0"}, [init("c"), call(2, "vault_state")], "desk"),
            ({"KELO_MCP_CONNECTION": " \t"}, [init(" claude "), call(2, "vault_state")], "claude"),
            ({}, [init("first"), init("second"), call(2, "vault_state")], "first"),
            ({}, [init(""), init("second"), call(2, "vault_state")], "unnamed-client"),
            ({}, [call(2, "vault_state"), init("late"), call(3, "vault_state")], "late"),
        ]
        for env, messages, name in cases:
            bridge = Bridge(os.path.join(self.door, "cli.sock"), lambda r: answer(state(VERSION)))
            try:
                self.replies(*messages, env=dict(self.env, **env))
            finally:
                bridge.close()
                os.unlink(os.path.join(self.door, "cli.sock"))
            self.assertEqual(bridge.requests[-1]["connection"], name, (env, name))


class Doors(Case):
    def reason(self, env=None):
        result = self.result(call(1, "vault_state"), env=env)
        self.assertTrue(result["isError"])
        self.assertNotIn("structuredContent", result)
        return result["_meta"]["reason"], result["content"][0]["text"]

    def test_no_application_ever_started(self):
        self.assertEqual(self.reason(), ("app_not_running", DOOR_TEXT["app_not_running"]))
        # The same through every tool, since the release check asks first.
        self.assertEqual(self.result(call(1, "note_create", {}))["_meta"], {"reason": "app_not_running"})

    def test_the_status_file_beside_a_silent_socket(self):
        for status, reason in [(b"D", "door_disabled"), (b"L", "vault_locked"), (b"O", "door_unreachable"),
                               (b"O\n", "app_not_running"), (b"", "app_not_running"), (b"X", "app_not_running"),
                               (None, "app_not_running")]:
            for name in ["cli.sock", "cli-status"]:
                if os.path.exists(os.path.join(self.door, name)):
                    os.unlink(os.path.join(self.door, name))
            self.stale_socket(status)
            self.assertEqual(self.reason()[0], reason, status)

    def test_where_the_door_is(self):
        # A relative XDG_DATA_HOME is ignored for HOME's .local/share.
        home_door = os.path.join(self.env["HOME"], ".local", "share", APP_ID)
        os.makedirs(home_door)
        with open(os.path.join(home_door, "cli-status"), "wb") as f:
            f.write(b"L")
        with open(os.path.join(self.door, "cli-status"), "wb") as f:
            f.write(b"D")
        self.assertEqual(self.reason()[0], "door_disabled")
        self.assertEqual(self.reason(dict(self.env, XDG_DATA_HOME="relative/data"))[0], "vault_locked")
        env = dict(self.env)
        del env["XDG_DATA_HOME"]
        self.assertEqual(self.reason(env)[0], "vault_locked")

    def test_replies_the_door_cannot_use(self):
        unreachable = "door_unreachable"
        cases = [
            (struct.pack("<I", (16 << 20) + 1) + b"{", unreachable),
            (struct.pack("<I", 100) + b'{"ok":true', unreachable),
            (b"\x05\x00", unreachable),
            (b"", unreachable),
            (frame(b"not json"), unreachable),
            (frame(b'{"ok":"yes","result":{}}'), unreachable),
            (frame(b'{"result":{}}'), unreachable),
            (frame(b'{"ok":false}'), unreachable),
            (frame(b'{"ok":false,"error":{"kind":"x"}}'), unreachable),
            (frame(b'{"ok":true}'), "host_result_invalid"),
            (frame(b'{"ok":true,"result":{"content":"text"}}'), "host_result_invalid"),
            (frame(b'{"ok":false,"error":{"kind":"rate_limited","message":"Wait\\ta minute."}}'), "rate_limited"),
            (frame(b'{"ok":false,"error":{"kind":"Bad-Kind","message":"  "}}'), "refused"),
        ]
        for reply, reason in cases:
            bridge = Bridge(os.path.join(self.door, "cli.sock"), lambda r, out=reply: out)
            try:
                got = self.reason()
            finally:
                bridge.close()
                os.unlink(os.path.join(self.door, "cli.sock"))
            self.assertEqual(got[0], reason, reply[:40])
            if reason == unreachable:
                self.assertEqual(got[1], DOOR_TEXT[unreachable])
            if reason == "rate_limited":
                self.assertEqual(got[1], "Wait a minute.")
            if reason == "refused":
                self.assertEqual(got[1], "Kelo refused this call. Nothing was changed.")

    def test_a_hung_up_client_ends_the_run(self):
        proc = subprocess.Popen([KELO_MCP], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=self.env)
        proc.stdout.close()
        try:
            proc.stdin.write(line(request(1, "ping")) * 4)
            proc.stdin.close()
        except BrokenPipeError:
            pass
        self.assertEqual(proc.wait(timeout=TIMEOUT), 1)
        self.assertEqual(proc.stderr.read(), b"")
        proc.stderr.close()


def sample(schema):
    """The smallest value that meets a schema of the catalog."""
    kind = schema["type"]
    if isinstance(kind, list):
        return None
    if kind == "object":
        return {name: sample(schema["properties"][name]) for name in schema.get("required", [])}
    return {"string": "s", "integer": schema.get("minimum", 0), "boolean": True, "array": []}[kind]


class Client(Case):
    """What a standard client makes of the program: it validates every result
    that carries structured content against the tool's output schema."""

    def client(self, calls, sdk=None):
        env = dict(self.env, KELO_MCP_SDK=sdk) if sdk else self.env
        ran = subprocess.run([os.environ["KELO_NODE"], os.environ["KELO_MCP_CLIENT"], KELO_MCP],
                             input=json.dumps({"calls": calls}).encode(), capture_output=True,
                             env=env, timeout=TIMEOUT * 2)
        self.assertEqual(ran.returncode, 0, ran.stderr)
        out = json.loads(ran.stdout)
        self.assertEqual(out["stderr"], "")
        return out

    def test_it_connects_and_lists_the_catalog(self):
        with open(GOLDEN, encoding="utf-8") as f:
            catalog = json.load(f)["tools"]
        out = self.client([])
        self.assertEqual(out["serverInfo"], {"name": "kelo-mcp", "version": VERSION})
        self.assertEqual(out["tools"], [{"name": t["name"], "hasOutputSchema": "outputSchema" in t} for t in catalog])
        self.assertEqual(out["ping"], {})

    def test_older_releases_of_the_client_connect_and_call(self):
        # Each asks for the protocol version of its day and accepts no other.
        with open(GOLDEN, encoding="utf-8") as f:
            schema = next(t["outputSchema"] for t in json.load(f)["tools"] if t["name"] == "vault_state")
        content = dict(sample(schema), appVersion=VERSION)
        self.bridge(lambda r: answer({"content": [{"type": "text", "text": "state"}], "structuredContent": content}))
        for sdk in ["mcp-sdk-1-12", "mcp-sdk-1-9"]:
            out = self.client([{"name": "vault_state", "arguments": {}}], sdk=sdk)
            self.assertEqual(out["serverInfo"], {"name": "kelo-mcp", "version": VERSION}, sdk)
            self.assertEqual(len(out["tools"]), 13, sdk)
            (done,) = out["calls"]
            self.assertNotIn("threw", done, sdk)
            self.assertEqual(done["result"]["content"], [{"type": "text", "text": "state"}], sdk)

    def test_answers_pass_and_refusals_reach_the_model(self):
        with open(GOLDEN, encoding="utf-8") as f:
            schemas = {t["name"]: t.get("outputSchema") for t in json.load(f)["tools"]}
        reading = [name for name, schema in schemas.items() if schema]
        mode = {}

        def structured(tool):
            content = sample(schemas[tool])
            if tool == "vault_state":
                content["appVersion"] = VERSION
            return content

        def reply(r):
            tool = r["tool"]
            if tool == "vault_state" and mode["kind"] != "refuse":
                return answer({"content": [{"type": "text", "text": "{}"}], "structuredContent": structured(tool)})
            if mode["kind"] == "answer":
                return answer({"content": [{"type": "text", "text": "{}"}], "structuredContent": structured(tool)})
            if mode["kind"] == "mismatch":
                return answer({"content": [{"type": "text", "text": "{}"}], "structuredContent": {
                    name: {"wrong": 1} for name in schemas[tool]["properties"]}})
            return frame(json.dumps({"ok": False, "error": {"kind": "rate_limited", "message": "Wait."}}).encode())

        self.bridge(reply)
        for kind in ["answer", "refuse", "mismatch"]:
            mode["kind"] = kind
            out = self.client([{"name": name, "arguments": {}} for name in reading])
            for done in out["calls"]:
                if kind == "answer":
                    self.assertNotIn("threw", done, done)
                    self.assertEqual(done["result"]["structuredContent"], structured(done["name"]))
                elif kind == "refuse":
                    self.assertNotIn("threw", done, done)
                    self.assertEqual(done["result"]["_meta"], {"reason": "rate_limited"})
                    self.assertTrue(done["result"]["isError"])
                elif done["name"] != "vault_state":
                    # The client does check: a result against its schema throws.
                    self.assertIn("threw", done, done)


class NoApplication(Case):
    def test_every_schema_tool_is_refused_without_a_throw(self):
        with open(GOLDEN, encoding="utf-8") as f:
            names = [t["name"] for t in json.load(f)["tools"]]
        out = Client.client(self, [{"name": name} for name in names + ["note_delete"]])
        for done in out["calls"]:
            self.assertNotIn("threw", done, done)
            reason = "unknown_tool" if done["name"] == "note_delete" else "app_not_running"
            self.assertEqual(done["result"]["_meta"], {"reason": reason})


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[5:])
