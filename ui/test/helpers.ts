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
