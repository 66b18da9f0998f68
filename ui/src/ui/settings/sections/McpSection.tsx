// The programs connected over MCP: what each may read and write, their
// requests for more, and the approval of a new one with a preview of what it
// would read. The numbers are the back end's, worked out with the rules the
// programs' calls obey.
import { useEffect, useId, useRef, useState } from "preact/hooks";
import type { McpConnectionView, McpExternalAccessView, McpGrantPreview, Prefs } from "../../../api/settings";
import { GroupError, usePrefs } from "../controls";
import { Section } from "./parts";

function folderName(key: string): string {
  return key === "" ? "the top level" : key;
}

function count(n: number, one: string, many: string): string {
  return `${n} ${n === 1 ? one : many}`;
}

/** The typed lines that say anything, each as typed: the back end trims and keeps them all. */
function typedFolders(text: string): string[] {
  return text.split("\n").filter((line) => line.trim() !== "");
}

function Connection({ c }: { c: McpConnectionView }) {
  const m = usePrefs();
  const stale = new Set(c.staleExcludedFolders);
  const off = c.tools.filter((t) => !t.enabled).map((t) => t.verb);
  const kept = c.excludedFolders.map((f) => (stale.has(f) ? `${folderName(f)} (no such folder yet)` : folderName(f)));
  return (
    <li>
      <span>
        {c.legacy
          ? `${c.name} must be approved again: it was given the folders ${c.legacyFolders.join(", ")} and can read nothing now.`
          : `${c.name} reads ${count(c.noteCount, "note", "notes")} in ${count(c.folderCount, "folder", "folders")}` +
            (kept.length > 0 ? `; kept out of ${kept.join(", ")}` : "") +
            (c.writeFolders.length > 0 ? `; writes to ${c.writeFolders.map(folderName).join(", ")}` : "; writes nowhere without asking") +
            (off.length > 0 ? `; tools switched off: ${off.join(", ")}` : "")}
      </span>
      <button type="button" class="link" aria-label={`Disconnect ${c.name}`} onClick={() => void m.write(`mcp:${c.name}`, "prefs", "revoke_mcp_connection", { name: c.name })}>
        Disconnect
      </button>
      <GroupError id={`mcp:${c.name}`} />
    </li>
  );
}

/** A new program: its name, the folders kept from it, and what it would read. */
function Approve() {
  const m = usePrefs();
  const uid = useId();
  const [name, setName] = useState("");
  const [excluded, setExcluded] = useState("");
  const [writes, setWrites] = useState("");
  const [preview, setPreview] = useState<McpGrantPreview | null>(null);
  const seq = useRef(0);
  const record = m.record.value;
  useEffect(() => {
    const mine = ++seq.current;
    m.mcpGrantPreview(typedFolders(excluded))
      .then((v) => {
        if (mine === seq.current) setPreview(v);
      })
      .catch(() => {
        if (mine === seq.current) setPreview(null);
      });
  }, [excluded, record]);
  return (
    <form
      class="setting"
      data-setting="mcp-approve"
      onSubmit={async (e) => {
        e.preventDefault();
        if (name.trim() === "") return;
        // The folders as typed, also those the preview found no folder for:
        // a folder made later must stay out as well.
        const done = await m.write(
          "mcp-approve",
          "prefs",
          "set_mcp_connection_grant",
          { name, excludedFolders: typedFolders(excluded), writeFolders: typedFolders(writes), disabledVerbs: [] },
          "Give the program a name, and let it write only to folders it may read.",
        );
        if (done !== undefined) {
          setName("");
          setExcluded("");
          setWrites("");
        }
      }}
    >
      <span class="setting-label">Approve a program</span>
      <label for={`${uid}-name`}>Program name</label>
      <input id={`${uid}-name`} type="text" value={name} spellcheck={false} onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)} />
      <label for={`${uid}-excluded`}>Folders to keep out, one a line</label>
      <textarea id={`${uid}-excluded`} rows={3} value={excluded} spellcheck={false} onInput={(e) => setExcluded((e.currentTarget as HTMLTextAreaElement).value)} />
      <label for={`${uid}-writes`}>Folders it may write to, one a line</label>
      <textarea id={`${uid}-writes`} rows={2} value={writes} spellcheck={false} onInput={(e) => setWrites((e.currentTarget as HTMLTextAreaElement).value)} />
      <p class="hint" aria-live="polite" data-preview="mcp">
        {preview === null
          ? ""
          : `It would read ${count(preview.noteCount, "note", "notes")} in ${count(preview.folderCount, "folder", "folders")}` +
            (preview.excludedCount > 0 ? `, kept out of ${preview.excludedFolders.map(folderName).join(", ")}.` : ".")}
      </p>
      <button type="submit" disabled={m.pending.value.has("mcp-approve")}>
        Approve
      </button>
      <GroupError id="mcp-approve" />
    </form>
  );
}

export function McpSection({ p }: { p: Prefs }) {
  const m = usePrefs();
  const [access, setAccess] = useState<McpExternalAccessView | null>(null);
  const [unreadable, setUnreadable] = useState(false);
  const seq = useRef(0);
  // Read again whenever the record was: a grant or a request may have changed.
  useEffect(() => {
    const mine = ++seq.current;
    m.mcpExternalAccess()
      .then((v) => {
        if (mine !== seq.current) return;
        setAccess(v);
        setUnreadable(false);
      })
      .catch(() => {
        if (mine === seq.current) setUnreadable(true);
      });
  }, [p]);
  const connections = access?.connections ?? [];
  const requests = access?.writeRequests ?? [];
  return (
    <Section id="mcp" title="MCP connections">
      {unreadable && (
        <p class="error" role="alert">
          What the connected programs may reach could not be read.
        </p>
      )}
      {access && (
        <p class="hint">
          Each program reads at most {access.readBudget.notesPerWindow} notes every {access.readBudget.windowSeconds / 60} minutes.
        </p>
      )}
      <p class="hint" data-hint="mcp-tools">
        A connected program can search and read the notes, attachments, calendar and views of the folders it may read,
        and see this vault's name and state. It can create notes, add to them, edit them, move them and set their fields
        only in the folders it may write to. A write anywhere else is not made and not kept: the program asks here to
        write to that folder, and once you allow it, it may write there when it sends the change again. A read of a
        folder kept out asks here the same way. It cannot delete notes or change the settings.
      </p>
      <p class="hint" data-hint="mcp-boundary">
        Folders kept out limit what a program sees through its MCP connection, not what a program that can run commands on
        this computer can read.
      </p>
      {connections.length === 0 ? (
        <p class="hint">No program is connected.</p>
      ) : (
        <ul class="set-list" aria-label="Connected programs">
          {connections.map((c) => (
            <Connection key={c.name} c={c} />
          ))}
        </ul>
      )}
      {requests.length > 0 && (
        <p class="hint" data-hint="mcp-requests">
          Allow gives the program that folder from now on; it does not make the change it asked for, which the program
          sends again. Refuse leaves the folder as it was.
        </p>
      )}
      {requests.length > 0 && (
        <ul class="set-list" aria-label="Access requests">
          {requests.map((r) => {
            const id = `mcp-req:${r.connection}:${r.folder}:${r.kind}`;
            const args = { connection: r.connection, folder: r.folder };
            return (
              <li key={`${id}:${r.verb}`}>
                <span>
                  {r.connection} asks to {r.kind} {folderName(r.folder)}
                  {r.summary ? `: ${r.summary}` : ""}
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
      <Approve />
    </Section>
  );
}
