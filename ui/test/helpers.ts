import { readFileSync } from "node:fs";
import path from "node:path";
import { createClient } from "../src/api/client";
import { AppModel, type PageMemory } from "../src/state/app";
import { FakeKelo } from "./fake-kelo";

export function memory(initial: string | null = null): PageMemory & { value: string | null } {
  return {
    value: initial,
    get() {
      return this.value;
    },
    set(id) {
      this.value = id;
    },
  };
}

export function model(kelo: FakeKelo, mem = memory(), now = { t: 0 }) {
  const app = new AppModel(createClient(kelo), mem, { now: () => now.t });
  return { app, mem, now };
}

/** The table of note-text cases the back end's tests check too (the runner starts in ui/). */
export function noteTextRules(): {
  titles: { note: string; title: string | null }[];
  embeds: { note: string; ids: string[]; strict: string[] }[];
} {
  return JSON.parse(readFileSync(path.join(process.cwd(), "..", "tests", "data", "note-text-rules.json"), "utf8"));
}
