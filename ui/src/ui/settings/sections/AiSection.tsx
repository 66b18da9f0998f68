// The assistant: its provider, model, key and consent, the folders it does
// not read, the chat history kept, the meeting summary instructions.
import { useEffect, useState } from "preact/hooks";
import type { Prefs } from "../../../api/settings";
import { SetSetting, TextSetting, Toggle, usePrefs } from "../controls";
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
      <TextSetting id="ai-provider" label="Provider" value={p.ai_provider} placeholder="ollama" onSave={text(m, "ai-provider", "set_ai_provider", (provider) => ({ provider }))} />
      <TextSetting id="ai-model" label="Model" value={p.ai_provider_model} onSave={text(m, "ai-model", "set_ai_provider_model", (model) => ({ model }))} />
      <Toggle
        id="ai-consent"
        label="Send notes to this provider when I ask the assistant"
        value={p.ai_provider_consent !== null && p.ai_provider_consent === p.ai_provider}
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
    </Section>
  );
}
