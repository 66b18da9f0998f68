// The Assistant page: the saved conversations, a prompt answered by the model Settings → AI points at
// (each exchange kept in the open conversation), "Ask several", and the agent.
import { useEffect, useMemo } from "preact/hooks";
import { AgentRunModel } from "../../state/agent-run";
import { notesFor } from "../../state/app-notes";
import { assistantFor, conversationDate, progressText, type ConversationsModel } from "../../state/assistant";
import { AgentPanel } from "./AgentPanel";
import { ErrorLine, Heading } from "../common";
import { useApp } from "../context";

function ConversationList({ c }: { c: ConversationsModel }) {
  const rows = c.rows.value;
  return (
    <section aria-labelledby="assistant-conversations">
      <h2 id="assistant-conversations">Conversations</h2>
      <div class="actions">
        <button type="button" onClick={() => c.startNew()}>
          New conversation
        </button>
      </div>
      {rows.length === 0 ? (
        <p>No saved conversations yet.</p>
      ) : (
        <ul aria-label="Saved conversations" class="conversation-list">
          {rows.map((r) => {
            const title = r.title === "" ? "Untitled conversation" : r.title;
            const renaming = c.renaming.value?.id === r.id ? c.renaming.value : null;
            return (
              <li key={r.id} aria-current={c.openId.value === r.id ? "true" : undefined}>
                {renaming ? (
                  <form
                    onSubmit={(e) => {
                      e.preventDefault();
                      void c.rename(r.id, renaming.title);
                    }}
                  >
                    <label for={`rename-${r.id}`}>New title</label>
                    <input
                      id={`rename-${r.id}`}
                      value={renaming.title}
                      onInput={(e) => (c.renaming.value = { id: r.id, title: (e.target as HTMLInputElement).value })}
                    />
                    <button type="submit">Save title</button>
                    <button type="button" onClick={() => (c.renaming.value = null)}>
                      Cancel
                    </button>
                  </form>
                ) : (
                  <>
                    <button type="button" class="link" onClick={() => void c.open(r.id)}>
                      {title}
                    </button>{" "}
                    <time dateTime={new Date(r.updated_at).toISOString()}>{conversationDate(r.updated_at)}</time>{" "}
                    <button type="button" aria-label={`Rename ${title}`} onClick={() => (c.renaming.value = { id: r.id, title: r.title })}>
                      Rename
                    </button>
                    <button type="button" aria-label={`Delete ${title}`} onClick={() => (c.confirmDelete.value = r.id)}>
                      Delete
                    </button>
                    {c.confirmDelete.value === r.id && (
                      <div role="alertdialog" aria-label="Delete this conversation?">
                        Delete “{title}” on every device? This cannot be undone.{" "}
                        <button type="button" class="danger" onClick={() => void c.remove(r.id)}>
                          Delete conversation
                        </button>
                        <button type="button" onClick={() => (c.confirmDelete.value = null)}>
                          Keep it
                        </button>
                      </div>
                    )}
                  </>
                )}
              </li>
            );
          })}
        </ul>
      )}
      <ErrorLine text={c.task.error.value} />
    </section>
  );
}

export function AssistantPage() {
  const app = useApp();
  const m = assistantFor(app);
  const agent = useMemo(() => new AgentRunModel(app.client, () => notesFor(app).current.peek()?.session.id ?? null), [app]);
  useEffect(() => {
    void m.load();
    void agent.load();
    return agent.follow();
  }, [m, agent]);
  const batchBusy = m.batch.busy.value;
  const askBusy = m.ask.busy.value;
  const turns = m.conversations.turns.value;
  return (
    <div class="page assistant">
      <Heading focus>Assistant</Heading>
      {m.aiEnabled.value === false && (
        <p class="notice" role="status" id="assistant-off">
          AI is switched off for this vault. The agent, tag suggestions and a provider work only once you switch on “The
          assistant” in Settings → AI.
        </p>
      )}
      <ConversationList c={m.conversations} />
      <section aria-labelledby="assistant-ask">
        <h2 id="assistant-ask">Ask</h2>
        {turns.length > 0 && (
          <ol aria-label="This conversation" class="conversation-turns">
            {turns.map((t) => (
              <li key={t.id} class={t.role}>
                <span class="who">{t.role === "user" ? "You" : "Assistant"}</span> <span class="text">{t.text}</span>
              </li>
            ))}
          </ol>
        )}
        <label for="assistant-prompt">Prompt</label>
        <textarea
          id="assistant-prompt"
          value={m.prompt.value}
          onInput={(e) => (m.prompt.value = (e.target as HTMLTextAreaElement).value)}
          disabled={askBusy}
        />
        <div class="actions">
          <button type="button" class="primary" disabled={askBusy || batchBusy} onClick={() => void m.askOne()}>
            Ask
          </button>
          {askBusy && (
            <button type="button" onClick={() => void m.stop()}>
              Stop
            </button>
          )}
        </div>
        {askBusy && <p role="status">Waiting for the model…</p>}
        {!askBusy && m.askStopped.value && <p role="status">Stopped before the answer came. The prompt is kept.</p>}
        {m.answer.value !== null && (
          <section role="region" aria-label="Answer" class="assistant-answer">
            <p>{m.answer.value}</p>
          </section>
        )}
        <ErrorLine text={m.ask.error.value} reveal />
      </section>
      <section aria-labelledby="assistant-several">
        <h2 id="assistant-several">Ask several</h2>
        <label for="assistant-prompts">Prompts, one a line</label>
        <textarea
          id="assistant-prompts"
          value={m.batchText.value}
          onInput={(e) => (m.batchText.value = (e.target as HTMLTextAreaElement).value)}
          disabled={batchBusy}
        />
        <div class="actions">
          <button type="button" disabled={batchBusy || askBusy} onClick={() => void m.askSeveral()}>
            Ask several
          </button>
          {batchBusy && (
            <button type="button" onClick={() => void m.stop()}>
              Stop
            </button>
          )}
        </div>
        {m.progress.value && <p role="status">{progressText(m.progress.value)}</p>}
        {m.answers.value !== null && (
          <ol aria-label="Answers">
            {m.answers.value.map((a, i) => (
              <li key={i}>{a}</li>
            ))}
          </ol>
        )}
        {m.stopped.value && <p role="status">Stopped: the remaining prompts were not asked.</p>}
        <ErrorLine text={m.batch.error.value} reveal />
      </section>
      <AgentPanel m={agent} />
    </div>
  );
}
