// The home page: the cards the settings name, in their order.
import { Heading } from "../common";
import { useApp } from "../context";
import { notesFor } from "../../state/app-notes";
import { UNTITLED } from "../../state/notes-list";
import { openNote } from "../../state/open-note";
import type { HomeCard, Prefs } from "../../api/settings";
import { openToday } from "../../state/daily";
import { prefsFor } from "../../state/prefs";
import { favoriteTitle, useNoteList } from "./frame-parts";

export const HOME_CARD_KINDS: { kind: string; label: string }[] = [
  { kind: "today", label: "Today" },
  { kind: "favorites", label: "Favourites" },
  { kind: "recent", label: "Recent notes" },
];

const DEFAULT_CARDS: HomeCard[] = HOME_CARD_KINDS.map((k) => ({ id: k.kind, kind: k.kind }));

/** The cards to show: the vault's, or the standard ones when none were ever set. */
export function homeCards(p: Prefs | null): HomeCard[] {
  return p?.home_cards ?? DEFAULT_CARDS;
}

export function HomePage() {
  const app = useApp();
  useNoteList();
  const p = prefsFor(app).record.value;
  const cards = homeCards(p);
  return (
    <div class="page">
      <Heading focus>Home</Heading>
      {cards.length === 0 && <p class="hint">No cards: add some in Settings, under Layout and navigation.</p>}
      <div class="home-cards">
        {cards.map((c, i) => (
          <Card key={`${c.id}-${i}`} card={c} p={p} />
        ))}
      </div>
    </div>
  );
}

function Card({ card, p }: { card: HomeCard; p: Prefs | null }) {
  const app = useApp();
  const span = Math.min(4, Math.max(1, card.span ?? 1));
  const title = HOME_CARD_KINDS.find((k) => k.kind === card.kind)?.label ?? card.kind;
  const list = notesFor(app).list.entries.value;
  let body;
  switch (card.kind) {
    case "today":
      body = (
        <button type="button" onClick={() => void openToday(app)}>
          Open today's note
        </button>
      );
      break;
    case "favorites":
      body =
        (p?.favorites.length ?? 0) === 0 ? (
          <p class="hint">No favourites yet.</p>
        ) : (
          <ul>
            {p?.favorites.map((id) => (
              <li key={id}>
                <button type="button" class="link" onClick={() => openNote(id)}>
                  {favoriteTitle(app, id)}
                </button>
              </li>
            ))}
          </ul>
        );
      break;
    case "recent": {
      const recent = [...list.values()]
        .filter((e) => e.marker === null)
        .sort((a, b) => (b.updated ?? b.created) - (a.updated ?? a.created))
        .slice(0, 8);
      body =
        recent.length === 0 ? (
          <p class="hint">No notes yet.</p>
        ) : (
          <ul>
            {recent.map((e) => (
              <li key={e.id}>
                <button type="button" class="link" onClick={() => openNote(e.id)}>
                  {e.title || UNTITLED}
                </button>
              </li>
            ))}
          </ul>
        );
      break;
    }
    default:
      body = <p class="hint">This version of Kelo cannot show this card.</p>;
  }
  return (
    <section class="home-card" aria-label={title} style={{ gridColumn: `span ${span}` }}>
      <h2>{title}</h2>
      {body}
    </section>
  );
}
