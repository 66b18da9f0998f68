// The programs connected over MCP, and their requests for access.
import type { Prefs } from "../../../api/settings";
import { GroupError, usePrefs } from "../controls";
import { Section } from "./parts";

export function McpSection({ p }: { p: Prefs }) {
  const m = usePrefs();
  const grants = Object.entries(p.mcp_connections);
  return (
    <Section id="mcp" title="MCP connections">
      {grants.length === 0 ? (
        <p class="hint">No program is connected.</p>
      ) : (
        <ul class="set-list" aria-label="Connected programs">
          {grants.map(([name, g]) => (
            <li key={name}>
              <span>
                {name}: {g.model === "exclude" ? (g.excluded_folders.length > 0 ? `all but ${g.excluded_folders.join(", ")}` : "the whole vault") : g.folders.join(", ")}
                {g.write_folders.length > 0 ? `; writes to ${g.write_folders.join(", ")}` : ""}
              </span>
              <button type="button" class="link" aria-label={`Disconnect ${name}`} onClick={() => void m.write(`mcp:${name}`, "prefs", "revoke_mcp_connection", { name })}>
                Disconnect
              </button>
              <GroupError id={`mcp:${name}`} />
            </li>
          ))}
        </ul>
      )}
      {p.mcp_write_requests.length > 0 && (
        <ul class="set-list" aria-label="Access requests">
          {p.mcp_write_requests.map((r) => {
            const id = `mcp-req:${r.connection}:${r.folder}:${r.kind}`;
            const args = { connection: r.connection, folder: r.folder };
            return (
              <li key={id}>
                <span>
                  {r.connection} asks to {r.kind} {r.folder}: {r.summary}
                </span>
                <button
                  type="button"
                  aria-label={`Allow ${r.connection} to ${r.kind} ${r.folder}`}
                  onClick={() => void m.write(id, "prefs", r.kind === "write" ? "accept_mcp_write_request" : "accept_mcp_read_request", args)}
                >
                  Allow
                </button>
                <button
                  type="button"
                  aria-label={`Refuse ${r.connection} to ${r.kind} ${r.folder}`}
                  onClick={() => void m.write(id, "prefs", "dismiss_mcp_write_request", { ...args, kind: r.kind })}
                >
                  Refuse
                </button>
                <GroupError id={id} />
              </li>
            );
          })}
        </ul>
      )}
    </Section>
  );
}
