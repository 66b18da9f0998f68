// The Assistant page: a prompt answered by the model Settings → AI points at, and "Ask several".
import { useMemo } from "preact/hooks";
import { AssistantModel, progressText } from "../../state/assistant";
import { ErrorLine, Heading } from "../common";
import { useApp } from "../context";

export function AssistantPage() {
  const app = useApp();
  const m = useMemo(() => new AssistantModel(app.client), [app]);
  const batchBusy = m.batch.busy.value;
  return (
    <div class="page assistant">
      <Heading focus>Assistant</Heading>
      <section aria-labelledby="assistant-ask">
        <h2 id="assistant-ask">Ask</h2>
        <label for="assistant-prompt">Prompt</label>
        <textarea
          id="assistant-prompt"
          value={m.prompt.value}
          onInput={(e) => (m.prompt.value = (e.target as HTMLTextAreaElement).value)}
          disabled={m.ask.busy.value}
        />
        <div class="actions">
          <button type="button" class="primary" disabled={m.ask.busy.value} onClick={() => void m.askOne()}>
            Ask
          </button>
        </div>
        {m.ask.busy.value && <p role="status">Waiting for the model…</p>}
        {m.answer.value !== null && (
          <section role="region" aria-label="Answer" class="assistant-answer">
            <p>{m.answer.value}</p>
          </section>
        )}
        <ErrorLine text={m.ask.error.value} />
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
          <button type="button" disabled={batchBusy} onClick={() => void m.askSeveral()}>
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
        <ErrorLine text={m.batch.error.value} />
      </section>
    </div>
  );
}
