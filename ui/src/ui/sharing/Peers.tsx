// Who else has the note open: in a shared vault, by the member's name the
// vault's names give the writing device, else the label its device sent.
import { useEffect, useState } from "preact/hooks";
import type { AwarenessPresence } from "../../api/commands";
import { useApp } from "../context";
import { peerText, resolveActor } from "../../state/people";

export function Peers({ peers }: { peers: readonly AwarenessPresence[] }) {
  const app = useApp();
  const [names, setNames] = useState<Readonly<Record<string, string>>>({});
  const key = peers.map((p) => p.actorId).join(",");
  useEffect(() => {
    let live = true;
    for (const p of peers) {
      if (Object.hasOwn(names, p.actorId)) continue;
      void resolveActor(app.client, p.actorId)
        .then((who) => {
          if (live && who.kind === "Person" && who.name) setNames((n) => ({ ...n, [p.actorId]: who.name }));
        })
        .catch(() => {});
    }
    return () => {
      live = false;
    };
  }, [key]);
  return (
    <p class="note-peers" role="status">
      Also editing: {peerText(peers, names)}
    </p>
  );
}
