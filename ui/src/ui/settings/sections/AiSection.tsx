// The assistant: its provider, model, key and consent, the folders it does
// not read, the chat history kept, the meeting summary instructions.
import { useEffect, useMemo, useState } from "preact/hooks";
import { consentGrantsProvider, type Prefs } from "../../../api/settings";
import { capabilityCauseSentence, type AiCapabilityReport } from "../../../api/inference";
import { CapabilityModel } from "../../../state/capability";
import { AiEndpointModel, ProviderModelsModel, modelLabel } from "../../../state/assistant";
import { ErrorLine } from "../../common";
import { useApp } from "../../context";
import { SetSetting, TextSetting, Toggle, usePrefs } from "../controls";
import { ModelsSection } from "./ModelsSection";
import { AgentProbe } from "./AgentProbe";
import { Section, text } from "./parts";

export function AiSection({ p }: { p: Prefs }) {
  const m = usePrefs();
  const [hasKey, setHasKey] = useState<boolean | null>(null);
  useEffect(() => {
    void m.hasProviderKey().then(setHasKey, () => setHasKey(null));
  }, [p.ai_provider]);
  return (
    <Section id="ai" title="AI">
      <Toggle id="ai-enabled" label="The assistant" value={p.ai_enabled} command="set_ai_enabled" />
      <Toggle
        id="auto-tag"
        label="Suggest tags on this device"
        value={p.auto_tag_enabled}
        command="set_auto_tag_enabled"
        hint="Tags come from the tag model on this computer, whatever answers the assistant."
      />
      <TextSetting id="ai-provider" label="Provider" value={p.ai_provider} placeholder="ollama" onSave={text(m, "ai-provider", "set_ai_provider", (provider) => ({ provider }))} />
      <TextSetting id="ai-model" label="Model" value={p.ai_provider_model} onSave={text(m, "ai-model", "set_ai_provider_model", (model) => ({ model }))} />
      <ModelsOffered current={p.ai_provider_model} provider={p.ai_provider} />
      <Toggle
        id="ai-consent"
        label="Send notes to this provider when I ask the assistant"
        value={consentGrantsProvider(p)}
        onPick={(on) => void m.write("ai-consent", "prefs", "set_ai_provider_consent", { grantedFor: on ? p.ai_provider : null })}
      />
      <TextSetting
        id="ai-key"
        label="Provider key"
        value=""
        type="password"
        hint={hasKey ? "A key is kept. Saving an empty field removes it." : "No key is kept."}
        onSave={async (v) => {
          await m.write("ai-key", "prefs", "set_ai_provider_key", { key: v === "" ? null : v });
          setHasKey(await m.hasProviderKey().catch(() => null));
        }}
      />
      <SetSetting id="ai-excluded" label="Folders the assistant does not read" values={p.ai_excluded_folders} command="set_ai_excluded_folders" />
      <TextSetting
        id="chat-budget"
        label="Chat history kept (messages)"
        value={p.chat_history_budget === null ? null : String(p.chat_history_budget)}
        type="number"
        onSave={(v) => {
          const n = Number(v);
          if (v === "" || (Number.isInteger(n) && n >= 0)) void m.write("chat-budget", "prefs", "set_chat_history_budget", { budget: v === "" ? null : n });
        }}
      />
      <TextSetting id="meeting-prompt" label="Meeting summary instructions" value={p.meeting_ai_prompt} multiline onSave={text(m, "meeting-prompt", "set_meeting_ai_prompt", (prompt) => ({ prompt }))} />
      <WhatWorks asOf={JSON.stringify([p.ai_enabled, p.ai_provider, p.ai_provider_consent, p.ai_provider_model, p.auto_tag_enabled])} />
      <LocalModelServer />
      <ModelsSection />
      <AgentProbe />
    </Section>
  );
}

// The chosen provider's models, fetched only when asked (it is a request to the provider); picking one
// saves it as the model. Models that take or give no text are listed last and marked.
function ModelsOffered({ current, provider }: { current: string | null; provider: string | null }) {
  const app = useApp();
  const prefs = usePrefs();
  const m = useMemo(() => new ProviderModelsModel(app.client), [app, provider]);
  const models = m.models.value;
  return (
    <div class="models-offered">
      <label for="ai-model-offered">Models offered</label>
      {models === null ? (
        <button type="button" id="ai-models-load" disabled={m.task.busy.value} onClick={() => void m.load()}>
          Show the provider's models
        </button>
      ) : models.length === 0 ? (
        <p role="status">The provider offers no models.</p>
      ) : (
        <select
          id="ai-model-offered"
          value={current ?? ""}
          onChange={(e) => {
            const model = (e.target as HTMLSelectElement).value;
            if (model !== "") void prefs.write("ai-model", "prefs", "set_ai_provider_model", { model });
          }}
        >
          <option value="">Choose a model…</option>
          {models.map((x, i) => (
            <option key={`${i}-${x.id}`} value={x.id}>
              {modelLabel(x)}
            </option>
          ))}
        </select>
      )}
      <ErrorLine text={m.task.error.value} />
    </div>
  );
}

// The model server on this computer: its address and the model it is asked to run. Blank clears.
function LocalModelServer() {
  const app = useApp();
  const m = useMemo(() => new AiEndpointModel(app.client), [app]);
  useEffect(() => {
    void m.load();
  }, [m]);
  return (
    <fieldset class="local-model-server">
      <legend>Local model server</legend>
      <label for="ai-endpoint-url">Server address</label>
      <input
        id="ai-endpoint-url"
        type="text"
        value={m.url.value}
        placeholder="http://127.0.0.1:11434"
        onInput={(e) => m.setUrl((e.target as HTMLInputElement).value)}
      />
      <label for="ai-endpoint-model">Server model</label>
      <input id="ai-endpoint-model" type="text" value={m.model.value} onInput={(e) => m.setModel((e.target as HTMLInputElement).value)} />
      <div class="actions">
        <button type="button" disabled={m.task.busy.value} onClick={() => void m.save()}>
          Save model server
        </button>
      </div>
      {m.saved.value && <p role="status">{m.saved.value}</p>}
      <ErrorLine text={m.task.error.value} />
    </fieldset>
  );
}

const FEATURES = [
  ["generation", "Text generation"],
  ["transcription", "Transcription of recordings"],
  ["auto_tag", "Tag suggestions"],
] as const;

const BACKENDS: Record<AiCapabilityReport["backend_class"], string> = {
  in_process_local: "the built-in engine on this computer",
  loopback_local: "the model server on this computer",
  remote: "the chosen provider",
};

// What can run now, and why not, as the back end answers it; asked again when the settings it depends on
// change (`asOf`) and on demand (after a model or a model server changed).
function WhatWorks({ asOf }: { asOf: string }) {
  const app = useApp();
  const m = useMemo(() => new CapabilityModel(app.client), [app]);
  useEffect(() => {
    void m.load();
  }, [m, asOf]);
  const report = m.report.value;
  const task = m.task;
  const load = () => void m.load();
  return (
    <fieldset class="what-works">
      <legend>What works on this computer</legend>
      {report === null ? (
        !task.error.value && <p class="hint">Checking…</p>
      ) : (
        <>
          <ul aria-label="What works on this computer">
            {FEATURES.map(([key, label]) => {
              const f = report[key];
              return (
                <li key={key}>
                  {label}: {f.available ? "available." : `not available. ${capabilityCauseSentence(key, f.cause)}`}
                </li>
              );
            })}
          </ul>
          <p class="hint">Requests go to {BACKENDS[report.backend_class] ?? report.backend_id}.</p>
        </>
      )}
      <div class="actions">
        <button type="button" onClick={load} disabled={task.busy.value}>
          Check again
        </button>
      </div>
      <ErrorLine text={task.error.value} />
    </fieldset>
  );
}
