"""An assistant's MCP client reaching the real program through kelo-mcp: the
standard client of the MCP package spawns kelo-mcp from the folder the app
puts it in, lists the tools and calls them. Once the person lets the command
line in, the app itself answers; with access switched off again every call
is refused in words the model can act on; after the app quits, the client is
told it is not running. No refusal ever makes the client throw."""

import glob
import json
import os
import subprocess
import unittest

from kelo_e2e import SLOW, KeloTestCase
import test_settings_flows

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT = os.path.join(HERE, "..", "oracles", "mcp_client.mjs")
DOOR_REASONS = {"door_disabled", "vault_locked", "app_not_running", "door_unreachable"}
READING = ["note_search", "note_read", "vault_list", "vault_state", "attachment_list", "attachment_read",
           "calendar_read", "view_list"]


class McpFlows(KeloTestCase):
    create_vault = test_settings_flows.SettingsFlows.create_vault
    wait_until_open = staticmethod(test_settings_flows.SettingsFlows.wait_until_open)
    label_of = staticmethod(test_settings_flows.SettingsFlows.label_of)
    open_vault = test_settings_flows.SettingsFlows.open_vault
    open_settings = staticmethod(test_settings_flows.SettingsFlows.open_settings)

    def client(self, calls):
        env = dict(os.environ, HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, ".local", "share"),
                   KELO_MCP_CONNECTION="e2e-assistant")
        ran = subprocess.run(["node", CLIENT, os.path.join(self.home, ".local", "bin", "kelo-mcp")],
                             input=json.dumps({"calls": calls}).encode(), capture_output=True, env=env,
                             timeout=SLOW)
        self.assertEqual(ran.returncode, 0, ran.stderr)
        out = json.loads(ran.stdout)
        self.assertEqual(out["stderr"], "")
        for done in out["calls"]:
            self.assertNotIn("threw", done, done)
        return out

    def reasons(self, out):
        return {done["name"]: done["result"].get("_meta", {}).get("reason") for done in out["calls"]}

    def test_a_client_reaches_the_app_through_kelo_mcp(self):
        app = self.open_vault()
        calls = [{"name": name, "arguments": {}} for name in READING] + [
            {"name": "note_create", "arguments": {"folder": "x", "title": "t", "body": "b"}}]

        share = os.path.join(self.home, ".local", "share", "*")
        self.open_settings(app)
        app.click("checkbox", "Let the kelo command reach this vault")
        app._waiting(lambda: glob.glob(os.path.join(share, "cli.sock")), SLOW, "the bridge's socket")
        # The app answers now: a result, or a refusal of its own, never a
        # failure on the way to it.
        out = self.client(calls)
        self.assertEqual(out["serverInfo"]["name"], "kelo-mcp")
        self.assertEqual(len(out["tools"]), 13)
        state = out["calls"][READING.index("vault_state")]["result"]
        if state.get("isError"):
            self.assertNotIn(state["_meta"]["reason"], DOOR_REASONS, state)
        else:
            self.assertEqual(state["structuredContent"]["appVersion"], out["serverInfo"]["version"])
        self.assertFalse(DOOR_REASONS & set(self.reasons(out).values()), out)

        # Access switched off: the status file says so.
        app.click("checkbox", "Let the kelo command reach this vault")
        app._waiting(lambda: not glob.glob(os.path.join(share, "cli.sock")), SLOW, "the socket to go")
        self.assertEqual(set(self.reasons(self.client(calls)).values()), {"door_disabled"})

        pid = app.close_window_as_the_window_manager_does()
        app._waiting(lambda: app.program_ended(pid), 60, "the program to end")
        self.assertEqual(glob.glob(os.path.join(share, "cli-status")), [], "the status file outlived the app")
        self.assertEqual(set(self.reasons(self.client(calls)).values()), {"app_not_running"})


if __name__ == "__main__":
    unittest.main()
